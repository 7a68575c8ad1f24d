# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One reader per format: PE images (pe.py; pe_elf.py writes the ELF gdb reads
of an ARM one), firmware volumes (volumes.py), the serial transcript
(transcript.py), and patterns searched in a log that grows (growing.py)."""
