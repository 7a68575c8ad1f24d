# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Kavu's tools' library, the floors in the order they may import each
other (a module imports only from its own floor or those below it; none
imports a command):

  report    a firmware's judged boots as a suite, and its reports (Markdown, JUnit, HTML)
  judge     what a boot showed: the expected output, the kept boot, the checks, the
            boots that answer them (scenarios), running them (judging), the screen
  boot      booting under QEMU: the argument list and the boot, its console, QMP and
            watch loop, the pool that stops them on a signal, disks and sticks
  model     the tables: the targets, the kinds of firmware (Firmware records)
  formats   one reader per format: PE images (and the ELF gdb gets of one), firmware
            volumes, the serial transcript
  cli       the frame every command runs in

The commands, one per make target, are the modules of Tools/ itself
(Tests/Tools/test_layers.py holds every import to this)."""
import os

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the checkout
