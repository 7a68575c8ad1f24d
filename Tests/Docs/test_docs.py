# SPDX-License-Identifier: BSD-2-Clause-Patent
"""README.md and docs/ as a reader follows them: every relative link
resolves to a file in the tree, every file of the tree they name in
backticks is there, every make target the Makefile's header lists is on
the README, and Kavu's lines are quoted once, in the README's table."""
import glob
import json
import os
import re
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = [os.path.join(TOP, "README.md")] + sorted(glob.glob(os.path.join(TOP, "docs", "*.md")))
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(    |\t)")  # an indented code block: no links there
# A file of the tree named in backticks: it starts with one of the tree's own folders.
TREE_PATH = re.compile(r"`((?:AppPkg|Platform|Scripts|Tools|Tests|Bench|docs)/[\w./-]*\w)[`:]")


def links(path):
    """(line number, target) of each relative link in a markdown file."""
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if FENCE.match(line):
                continue
            for target in LINK.findall(line):
                if not re.match(r"[a-z]+:", target) and not target.startswith("#"):
                    yield n, target


def header_targets(makefile):
    """The make targets the Makefile's header comment lists (#   make NAME)."""
    with open(makefile, encoding="utf-8") as f:
        header = [line for line in f.read().split("\n\n")[0].splitlines() if line.startswith("#")]
    return [m.group(1) for line in header for m in [re.match(r"#\s+make ([a-z][a-z0-9-]*)\s", line)] if m]


class Docs(unittest.TestCase):
    def test_every_relative_link_resolves(self):
        self.assertTrue(os.path.isfile(PAGES[0]))
        for page in PAGES:
            for n, target in links(page):
                with self.subTest(page=os.path.relpath(page, TOP), line=n, link=target):
                    path = os.path.normpath(os.path.join(os.path.dirname(page), target.split("#")[0]))
                    self.assertTrue(os.path.exists(path), f"{os.path.relpath(page, TOP)}:{n}: {target} not found")

    def test_every_make_target_is_on_the_readme(self):
        targets = header_targets(os.path.join(TOP, "Makefile"))
        self.assertIn("check", targets)
        with open(PAGES[0], encoding="utf-8") as f:
            readme = f.read()
        for target in targets:
            with self.subTest(target=target):
                self.assertRegex(readme, rf"\bmake {re.escape(target)}\b(?!-)")

    def test_every_file_named_is_in_the_tree(self):
        named = 0
        for page in PAGES:
            with open(page, encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    for path in TREE_PATH.findall(line):
                        named += 1
                        with self.subTest(page=os.path.relpath(page, TOP), line=n, path=path):
                            # NAME, ARCH and the like stand for any name.
                            pattern = re.sub(r"(?<![A-Za-z])[A-Z]{3,}(?![a-z])", "*", path)
                            self.assertTrue(glob.glob(os.path.join(TOP, pattern)), f"{path}: not in the tree")
        self.assertGreater(named, 20)

    def test_the_lines_are_quoted_once(self):
        with open(os.path.join(TOP, "Tests", "lines.json"), encoding="utf-8") as f:
            lines = json.load(f)["lines"]
        text = {}
        for page in PAGES:
            with open(page, encoding="utf-8") as f:
                text[os.path.relpath(page, TOP)] = f.read()
        for line in lines:
            with self.subTest(line=line):
                quoted = {page: t.count(line) for page, t in text.items() if line in t}
                self.assertEqual(quoted, {"README.md": 1}, "quote the lines in the README's table alone")

    def test_the_readme_is_a_front_page(self):
        with open(PAGES[0], encoding="utf-8") as f:
            self.assertLessEqual(len(f.read().splitlines()), 200)


if __name__ == "__main__":
    unittest.main()
