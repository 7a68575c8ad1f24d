// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the image entry point records before it calls the application, and
// the shell's arguments. Inline, so that an image with an entry point of its
// own uses them without the layer's EfiMain (and so without a main).
#pragma once
#include "Protocol/ShellInterface.h"
#include "Protocol/ShellParameters.h"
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

// The arguments of the shell that started this image, from
// EFI_SHELL_PARAMETERS_PROTOCOL or else EFI_SHELL_INTERFACE on its handle;
// false if neither is there.
__attribute__((always_inline)) inline bool GetShellArguments(UINTN *Argc, CHAR16 ***Argv) {
  // The current shell first, then the EFI Shell 1.0 interface.
  if (auto *Parameters =
          static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(ImageProtocol(EFI_SHELL_PARAMETERS_PROTOCOL_GUID))) {
    *Argc = Parameters->Argc;
    *Argv = Parameters->Argv;
    return true;
  }
  if (auto *Shell = static_cast<EFI_SHELL_INTERFACE *>(ImageProtocol(EFI_SHELL_INTERFACE_GUID))) {
    *Argc = Shell->Argc;
    *Argv = Shell->Argv;
    return true;
  }
  return false;
}

// The application's entry, called by EfiMain with the shell's arguments once
// gST is set. Its result becomes the image's EFI_STATUS.
int main(int Argc, CHAR16 **Argv);

// The line written when the image is started other than by a shell.
extern const CHAR16 gNoShellMessage[];

// The layer's image entry point, named to the linker: RecordTables, then
// main with the shell's arguments.
extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
