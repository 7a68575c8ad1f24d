// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the application and its checker take from the EDK II kit, by the
// names they use: the same names as in our own layer's Layer.h
// (Platform/Include), here over the kit's headers and libraries. Only what
// differs between the two layers is here; what both share is in
// AppPkg/Include.
#pragma once
// The kit's headers declare C functions without C++ guards.
extern "C" {
#include <Uefi.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HiiFont.h>
#include <Protocol/LoadedImage.h>  // before EfiShellInterface.h, which uses it

#include <Protocol/EfiShellInterface.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/SimpleTextOut.h>
}

// The kit's OutputString takes a CHAR16 *, not a const one.
typedef CHAR16 *CONSOLE_STRING;
// The UEFI specification's name for the console's state record.
typedef EFI_SIMPLE_TEXT_OUTPUT_MODE SIMPLE_TEXT_OUTPUT_MODE;
// Our name for the EFI Shell 1.0 interface's GUID.
#define EFI_SHELL_INTERFACE_GUID SHELL_INTERFACE_PROTOCOL_GUID

// The application's own text is u"" literals, char16_t; the kit's CHAR16 is
// an unsigned short of the same size holding the same UCS-2 code units.
inline CHAR16 *AsCHAR16(const char16_t *Text) { return reinterpret_cast<CHAR16 *>(const_cast<char16_t *>(Text)); }

// UefiBootServicesTableLib's constructor has set gImageHandle, gST, gBS and
// gRT before the entry point runs.
inline void RecordTables(EFI_HANDLE, EFI_SYSTEM_TABLE *) {}

// An interface on this image's handle, or null. GET_PROTOCOL takes no
// reference, so there is nothing to close afterwards. The GUID is a copy:
// the kit's OpenProtocol takes an EFI_GUID * that is not const.
inline void *ImageProtocol(EFI_GUID Guid) {
  void *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(gImageHandle, &Guid, &Interface, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return Status == EFI_SUCCESS ? Interface : nullptr;
}

// Appends at most MaxCount characters of Source onto the end of the
// NUL-terminated string in Destination, then a NUL, with BaseLib's bounded
// append; returns how many characters it appended. Destination needs room
// for MaxCount + 1 more.
inline UINTN AppendString(CHAR16 *Destination, const CHAR16 *Source, UINTN MaxCount) {
  UINTN Count = StrnLenS(Source, MaxCount);
  StrnCatS(Destination, StrLen(Destination) + Count + 1, Source, Count);
  return Count;
}
