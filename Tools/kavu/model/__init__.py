# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The tables every other floor reads: the targets and the kinds of firmware."""
