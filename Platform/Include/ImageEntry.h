// SPDX-License-Identifier: BSD-2-Clause-Patent
// What an image's entry point records of its arguments (UEFI specification
// 2.10, section 4.1: the image handle and the system table, and the tables
// it designates), and the interfaces on the image's handle.
#pragma once
#include "Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Sets the four globals above from the entry point's arguments.
__attribute__((always_inline)) inline void RecordTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
}

// An interface on this image's handle, or null. GET_PROTOCOL takes no
// reference, so there is nothing to close afterwards.
__attribute__((always_inline)) inline void *ImageProtocol(const EFI_GUID &Guid) {
  void *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(gImageHandle, &Guid, &Interface, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return Status == EFI_SUCCESS ? Interface : nullptr;
}
