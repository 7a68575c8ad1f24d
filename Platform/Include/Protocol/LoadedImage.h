// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_LOADED_IMAGE_PROTOCOL (UEFI specification 2.10, section 9.1).
#pragma once
#include "../Uefi.h"

// Lays out the record the firmware keeps for each loaded image, which a caller gets by this GUID
// from the image's handle to learn its device, file path, load options and place in memory.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Enough for the FilePath pointer; walking the path's nodes needs DevicePath.h.
struct EFI_DEVICE_PATH_PROTOCOL;

typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;  // the device the image was loaded from
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  void *Reserved;
  UINT32 LoadOptionsSize;
  void *LoadOptions;
  void *ImageBase;
  UINT64 ImageSize;
  UINT32 ImageCodeType;  // EFI_MEMORY_TYPE
  UINT32 ImageDataType;
  void *Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

#if __SIZEOF_POINTER__ == 4
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12, "32-bit");
// The pointers end at 36, so 4 bytes of padding precede ImageSize.
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "IA32: UINT64 8-aligned");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "IA32: padded to 8");
#else
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24, "64-bit");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96, "64-bit");
#endif
