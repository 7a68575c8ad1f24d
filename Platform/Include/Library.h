// SPDX-License-Identifier: BSD-2-Clause-Patent
// The few memory and string routines the application needs; freestanding, and
// compiled unchanged into the host tests.
#pragma once
#include "Uefi.h"

// Argument orders are those of the boot services CopyMem and SetMem.
void *CopyMem(void *Destination, const void *Source, UINTN Length);
void *SetMem(void *Buffer, UINTN Size, UINT8 Value);

// Appends at most MaxCount characters of Source onto the end of the
// NUL-terminated string in Destination, then a NUL; returns how many
// characters it appended. Destination needs room for MaxCount + 1 more.
UINTN AppendString(CHAR16 *Destination, const CHAR16 *Source, UINTN MaxCount);
