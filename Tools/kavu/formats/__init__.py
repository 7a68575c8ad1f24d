# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One reader per format: PE images, firmware volumes, the serial transcript."""
