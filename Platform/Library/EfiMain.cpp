// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image entry point (UEFI specification 2.10, section 4.1): records the
// image handle and the tables, takes the shell's arguments and runs main.
#include "ImageEntry.h"
#include "Protocol/SimpleTextOutput.h"

const CHAR16 gNoShellMessage[] = u"Kavu: start this application from the UEFI Shell.\r\n";

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);

  UINTN Argc;
  CHAR16 **Argv;
  if (GetShellArguments(&Argc, &Argv)) {
    // main returns int; an int status keeps its sign in the wider EFI_STATUS.
    return static_cast<EFI_STATUS>(static_cast<INTN>(main(static_cast<int>(Argc), Argv)));
  }

  gST->ConOut->OutputString(gST->ConOut, gNoShellMessage);
  return EFI_UNSUPPORTED;
}
