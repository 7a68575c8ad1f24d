// SPDX-License-Identifier: BSD-2-Clause-Patent
// The memory and string routines of Library.h.
#include "Library.h"

// Plain byte and character loops with no C library behind them. CopyMem runs forward from the
// first byte, so an overlapping Destination must lie below Source.
void *CopyMem(void *Destination, const void *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  while (Length-- != 0) *To++ = *From++;
  return Destination;
}

void *SetMem(void *Buffer, UINTN Size, UINT8 Value) {
  UINT8 *To = static_cast<UINT8 *>(Buffer);
  while (Size-- != 0) *To++ = Value;
  return Buffer;
}

UINTN AppendString(CHAR16 *Destination, const CHAR16 *Source, UINTN MaxCount) {
  while (*Destination != 0) Destination++;
  UINTN Count = 0;
  while (Count < MaxCount && Source[Count] != 0) {
    Destination[Count] = Source[Count];
    Count++;
  }
  // Written even when MaxCount cuts Source short, so Destination needs MaxCount + 1 elements from
  // its old NUL on.
  Destination[Count] = 0;
  return Count;
}
