// SPDX-License-Identifier: BSD-2-Clause-Patent
// The application's private copies and its tagging OutputString.
#pragma once
#include "Layer.h"

extern EFI_SYSTEM_TABLE Kavu;                     // private copy of *gST
extern EFI_SYSTEM_TABLE *const pKavu;             // designates Kavu
extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL myConOut;  // private copy of *gST->ConOut

// Stands in myConOut.OutputString: writes "TIRVO:" and String through the
// firmware's own OutputString.
EFI_STATUS EFIAPI MyOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CONSOLE_STRING String);
