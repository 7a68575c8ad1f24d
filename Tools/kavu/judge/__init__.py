# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Judging what a boot showed: the checks, the boots that answer them, the screen."""
