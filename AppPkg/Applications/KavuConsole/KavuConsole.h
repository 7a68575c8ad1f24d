// SPDX-License-Identifier: BSD-2-Clause-Patent
// The console suite's entry point: drives ConOut through every function of
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL and prints a verdict per case, then the
// summary.
#pragma once
#include "Layer.h"

// EFI_SUCCESS when every verdict is ok, EFI_ABORTED otherwise.
extern "C" EFI_STATUS EFIAPI KavuConsoleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
