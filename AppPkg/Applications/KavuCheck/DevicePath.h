// SPDX-License-Identifier: BSD-2-Clause-Patent
// Part of the checker, KavuCheck.cpp: the application's device path, the
// checker's own device's with a file path node of the application's name
// appended, where LoadImage finds it.
#pragma once
#include "Layer.h"
#include "Memory.h"

namespace {

UINT8 PathBuffer[512];  // the application's device path

void *GetProtocol(EFI_HANDLE Handle, EFI_GUID Guid) {
  void *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &Guid, &Interface, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return Status == EFI_SUCCESS ? Interface : nullptr;
}

// The checker's own device path with File appended, or null if it has none
// or it does not fit PathBuffer.
EFI_DEVICE_PATH_PROTOCOL *PathOnOurDevice(const CHAR16 *File) {
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(GetProtocol(gImageHandle, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  if (Loaded == nullptr) return nullptr;
  auto *Node = static_cast<UINT8 *>(GetProtocol(Loaded->DeviceHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  if (Node == nullptr) return nullptr;
  UINTN Used = 0;
  UINTN FileBytes = (Length(File) + 1) * sizeof(CHAR16);
  while (Node[0] != END_DEVICE_PATH_TYPE) {
    UINTN NodeLength = Node[2] | Node[3] << 8;
    if (NodeLength < 4 || Used + NodeLength + 4 + FileBytes + 4 > sizeof PathBuffer) return nullptr;
    CopyMem(PathBuffer + Used, Node, NodeLength);
    Used += NodeLength;
    Node += NodeLength;
  }
  UINTN FileNode = 4 + FileBytes;
  const UINT8 FileHeader[4] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(FileNode), UINT8(FileNode >> 8)};
  CopyMem(PathBuffer + Used, FileHeader, 4);
  CopyMem(PathBuffer + Used + 4, File, FileBytes);
  const UINT8 End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  CopyMem(PathBuffer + Used + FileNode, End, 4);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathBuffer);
}

}  // namespace
