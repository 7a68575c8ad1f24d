// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_DEVICE_PATH_PROTOCOL (UEFI specification 2.10, sections 10.2 and 10.3):
// a packed list of variable-length nodes, ended by an end node.
#pragma once
#include "../Uefi.h"

constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian, header included; nodes are not aligned
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "node header");

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;  // followed by a NUL-terminated CHAR16 PathName
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
