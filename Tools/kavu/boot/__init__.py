# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Booting under QEMU: the runner, its console and QMP, the disks and sticks it boots."""
