// SPDX-License-Identifier: BSD-2-Clause-Patent
// The checker's entry point: runs Kavu under a recording console and prints
// its verdicts, one line each, then the summary.
#pragma once
#include "Layer.h"

// EFI_SUCCESS when every verdict is ok, EFI_ABORTED otherwise.
extern "C" EFI_STATUS EFIAPI KavuCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
