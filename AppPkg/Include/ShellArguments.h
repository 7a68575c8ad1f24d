// SPDX-License-Identifier: BSD-2-Clause-Patent
// The arguments of the shell that started this image, for the entry points
// of the application and its checker in both builds, over the names each
// layer's Layer.h gives.
#pragma once
#include "Layer.h"

// From EFI_SHELL_PARAMETERS_PROTOCOL or else the EFI Shell 1.0 interface on
// this image's handle; false if neither is there. Each image calls it once.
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
