// SPDX-License-Identifier: BSD-2-Clause-Patent
// Kavu's image entry point, the same in our layer's build and in the EDK II
// kit's (uefi_image's ENTRY, Kavu.inf's ENTRY_POINT): main with the shell's
// arguments. In the kit build the kit's entry layer has run the library
// constructors before it. Not the kit's shell C entry library, which
// started without a shell returns -1 (and in a DEBUG build stops on an
// assertion) without a word.
#include "Kavu.h"
#include "ShellArguments.h"

const char16_t gNoShellMessage[] = u"Kavu: start this application from the UEFI Shell.\r\n";

extern "C" EFI_STATUS EFIAPI KavuEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);

  UINTN Argc;
  CHAR16 **Argv;
  if (GetShellArguments(&Argc, &Argv)) {
    // main returns int; an int status keeps its sign in the wider EFI_STATUS.
    return static_cast<EFI_STATUS>(static_cast<INTN>(main(static_cast<int>(Argc), Argv)));
  }

  gST->ConOut->OutputString(gST->ConOut, AsCHAR16(gNoShellMessage));
  return EFI_UNSUPPORTED;
}
