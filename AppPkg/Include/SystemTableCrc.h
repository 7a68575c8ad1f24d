// SPDX-License-Identifier: BSD-2-Clause-Patent
// The system table's CRC32 as its bytes give it, for the checker and the
// console suite to tell a table that was written or left with a stale CRC.
#pragma once
#include "Layer.h"

namespace {

// CalculateCrc32 over HeaderSize bytes with the CRC32 field taken as zero.
UINT32 SystemTableCrc() {
  UINT8 Copy[256];
  UINT32 Size = gST->Hdr.HeaderSize < sizeof Copy ? gST->Hdr.HeaderSize : sizeof Copy;
  CopyMem(Copy, gST, Size);
  reinterpret_cast<EFI_TABLE_HEADER *>(Copy)->CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(Copy, Size, &Crc);
  return Crc;
}

}  // namespace
