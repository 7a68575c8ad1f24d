# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The conformance matrix, a row per firmware and a column per check or
group of checks, as Markdown and as one self-contained HTML page: there
each cell coloured by its result, linking to its boot's section further
down the page (every check of the boot, its screen, its serial log), the
screens as thumbnails. The cells' texts are as the checks said them;
both writers escape them (see report.visible, report.cell)."""
import os
from typing import NamedTuple

from kavu.report import report


class Shot(NamedTuple):
    """A boot's screen: the boot (its cases' classname) and the picture."""
    boot: str
    path: str


class Cell(NamedTuple):
    """text as said; state ok, fail, skip or none (nothing of it ran); boot
    the classname of the boot whose section it opens; shots the screens it
    shows."""
    text: str
    state: str = "none"
    boot: str = None
    shots: tuple = ()


class Row(NamedTuple):
    """One firmware: its name and target, then a cell per column."""
    firmware: str
    target: str
    cells: tuple


class Matrix(NamedTuple):
    """title; about: lines under it (versions); columns: the titles after
    firmware and target; notes: what the columns mean; more: counts beyond
    the suites' that fail the matrix (firmwares not booted)."""
    title: str
    about: tuple
    columns: tuple
    rows: tuple
    notes: str
    more: tuple = ()


def _markdown_cell(cell, base):
    if cell.shots:
        return " ".join(report.link(f"{shot.boot.rsplit('.', 1)[-1]} screen", os.path.relpath(shot.path, base))
                        for shot in cell.shots)
    return report.cell(cell.text)


def markdown_rows(matrix, base):
    """The matrix's table as Markdown lines, screens linked relative to base."""
    titles = ["firmware", "target", *matrix.columns]
    lines = ["| " + " | ".join(titles) + " |", "|" + "---|" * len(titles)]
    return lines + ["| " + " | ".join([report.cell(row.firmware), report.cell(row.target)]
                                      + [_markdown_cell(c, base) for c in row.cells]) + " |" for row in matrix.rows]


STYLE = """
table.matrix td { max-width: 16em; font-size: 13px; }
table.matrix td a { color: inherit; text-decoration: none; display: block; }
table.matrix td.fail a { text-decoration: underline; }
table.matrix th.firmware { white-space: nowrap; }
img.thumb { width: 120px; border: 1px solid #888; display: block; }
table.legend td { font-size: 12px; }
"""


def _html_cell(cell, column):
    e = report.escaped
    inside = "".join(f'<a href="#{report.anchor(shot.boot)}"><img class="thumb" alt="the screen of '
                     f'{e(shot.boot)}" src="{report.image(shot.path) or ""}"></a>' for shot in cell.shots)
    text = report.message(cell.text) if not cell.shots else ""
    if cell.boot and text:
        text = f'<a href="#{report.anchor(cell.boot)}">{text}</a>'
    return f'<td class="{cell.state}" data-column="{e(column)}" data-state="{cell.state}">{text}{inside}</td>'


def page(matrix, suites):
    """The matrix's HTML page, every suite's boots' sections after the table."""
    e = report.escaped
    out = report.head(matrix.title, STYLE)
    out += [f"<p>{e(line)}</p>" for line in matrix.about]
    out += report.verdict(suites, [e(m) for m in matrix.more])
    out.append('<table class="legend"><tr><td class="ok">ok</td><td class="fail">failed</td><td class="skip">'
               'skipped</td><td class="none">not run, or does not apply</td><td>a cell opens its boot below</td>'
               '</tr></table>')
    titles = ("firmware", "target", *matrix.columns)
    out.append('<table class="matrix"><tr>' + "".join(f"<th>{e(t)}</th>" for t in titles) + "</tr>")
    for row in matrix.rows:
        out.append(f'<tr class="firmware" data-firmware="{e(row.firmware + " " + row.target)}">'
                   f'<th class="firmware">{e(row.firmware)}</th><th>{e(row.target)}</th>'
                   + "".join(_html_cell(c, t) for c, t in zip(row.cells, matrix.columns)) + "</tr>")
    out += ["</table>", f"<p>{e(matrix.notes)}</p>"]
    out += report.suite_sections(suites)
    return "\n".join(out + ["</body></html>"]) + "\n"
