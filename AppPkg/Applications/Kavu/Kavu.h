// SPDX-License-Identifier: BSD-2-Clause-Patent
// The application's private copies, its tagging OutputString, its main and
// the image's entry point that calls main.
#pragma once
#include "Layer.h"

extern EFI_SYSTEM_TABLE Kavu;                     // private copy of *gST
extern EFI_SYSTEM_TABLE *const pKavu;             // designates Kavu
extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL myConOut;  // private copy of *gST->ConOut

// Stands in myConOut.OutputString: writes "TIRVO:" and String through the
// firmware's own OutputString.
EFI_STATUS EFIAPI MyOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CONSOLE_STRING String);

// The application, called by KavuEntry with the shell's arguments; its
// result becomes the image's EFI_STATUS.
int main(int Argc, CHAR16 **Argv);

// The line KavuEntry writes when the image is started other than by a shell.
extern const char16_t gNoShellMessage[];

// Records the image handle and the tables, then runs main; started other
// than by a shell, writes one line and returns EFI_UNSUPPORTED.
extern "C" EFI_STATUS EFIAPI KavuEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
