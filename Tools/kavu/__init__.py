# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Kavu's tools' library, the floors in the order they may import each
other (a module imports only from its own floor or those below it; none
imports a command):

  report    the reports of judged boots (Markdown, JUnit, HTML)
  judge     what a boot showed: the checks, the boots that answer them, the screen
  boot      booting under QEMU: the runner, its console and QMP, disks and sticks
  model     the tables: the targets, the kinds of firmware
  formats   one reader per format: PE images, firmware volumes, the serial transcript
  cli       the frame every command runs in

The commands, one per make target, are the modules of Tools/ itself."""
import os

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the checkout
