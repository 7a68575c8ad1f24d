# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The reports of judged boots: a firmware's boots as a suite (suites.py), and
the suites as Markdown, JUnit XML and HTML (report.py)."""
