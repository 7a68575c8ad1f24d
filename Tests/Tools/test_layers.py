# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The floors of the tools, read from the imports of every module (Python's
own parser, none of the tools' code): a library module imports only from
its own floor or those below it and never a command; a command (a module
of Tools/, Bench/ or Scripts/, or the gdb script) imports the library,
never another command."""
import ast
import os
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(TOP, "Tools")
LIBRARY = os.path.join(TOOLS, "kavu")
# Lowest first: a floor imports from itself and the ones before it.
FLOORS = ["kavu", "kavu.cli", "kavu.formats", "kavu.model", "kavu.boot", "kavu.judge", "kavu.report"]
COMMAND_FOLDERS = ["Tools", "Tools/gdb", "Bench", "Scripts"]


def python_files(folder, deep):
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__") if deep else []
        yield from (os.path.join(root, f) for f in sorted(files) if f.endswith(".py"))


def imports(path):
    """Every module name path imports, as written (from a import b: a.b)."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            found.add(node.module)
            found.update(f"{node.module}.{alias.name}" for alias in node.names)
    return found


def module_name(path):
    parts = os.path.relpath(path, LIBRARY)[:-3].split(os.sep)
    return ".".join(["kavu"] + (parts[:-1] if parts[-1] == "__init__" else parts))


def floor(name):
    """The index in FLOORS of the floor a kavu module belongs to."""
    return max(i for i, f in enumerate(FLOORS) if name == f or name.startswith(f + "."))


def commands():
    return {os.path.basename(p)[:-3]: p for folder in COMMAND_FOLDERS
            for p in python_files(os.path.join(TOP, folder), deep=False)}


class Floors(unittest.TestCase):
    def test_the_library_imports_down_only_and_no_command(self):
        cmds = commands()
        library = list(python_files(LIBRARY, deep=True))
        self.assertGreater(len(library), 10)
        for path in library:
            name = module_name(path)
            for imported in imports(path):
                with self.subTest(module=name, imports=imported):
                    self.assertNotIn(imported.split(".")[0], set(cmds) - {"kavu"}, "a library module imports a command")
                    if imported.startswith("kavu.") or imported == "kavu":
                        self.assertLessEqual(floor(imported), floor(name), "an import from a floor above")

    def test_no_command_imports_another(self):
        cmds = commands()
        self.assertIn("check", cmds)
        for name, path in cmds.items():
            for imported in imports(path):
                with self.subTest(command=os.path.relpath(path, TOP), imports=imported):
                    self.assertNotIn(imported, set(cmds) - {name}, "a command imports a command")

    def test_the_floors_are_as_named(self):
        # The check above would pass on a tree where every module sat on the
        # top floor: each floor holds modules, and a module's floor is its folder.
        names = {module_name(p) for p in python_files(LIBRARY, deep=True)}
        for f in FLOORS:
            with self.subTest(floor=f):
                self.assertTrue(any(n == f or n.startswith(f + ".") for n in names), f"no module on floor {f}")
        self.assertEqual(floor("kavu.judge.checks"), FLOORS.index("kavu.judge"))
        self.assertEqual(module_name(os.path.join(LIBRARY, "boot", "qemu.py")), "kavu.boot.qemu")
        self.assertEqual(module_name(os.path.join(LIBRARY, "__init__.py")), "kavu")


if __name__ == "__main__":
    unittest.main()
