// SPDX-License-Identifier: BSD-2-Clause-Patent
// The compiler emits calls to memcpy and memset for record copies and array
// initialisation, even freestanding. Image only: the host has its C library.
#include "Library.h"

extern "C" void *memcpy(void *Destination, const void *Source, UINTN Length) {
  return CopyMem(Destination, Source, Length);
}

extern "C" void *memset(void *Buffer, int Value, UINTN Length) {
  return SetMem(Buffer, Length, static_cast<UINT8>(Value));
}
