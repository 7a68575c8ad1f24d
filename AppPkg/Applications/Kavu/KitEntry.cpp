// SPDX-License-Identifier: BSD-2-Clause-Patent
// Kavu's entry point in the EDK II kit build (Kavu.inf's ENTRY_POINT), after
// the kit's entry layer ran the library constructors: main with the shell's
// arguments, as our layer's EfiMain does. Not the kit's shell C entry
// library, which started without a shell returns -1 (and in a DEBUG build
// stops on an assertion) without a word.
#include "Kavu.h"

namespace {
const char16_t NoShellMessage[] = u"Kavu: start this application from the UEFI Shell.\r\n";
}

extern "C" EFI_STATUS EFIAPI KavuEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  UINTN Argc;
  CHAR16 **Argv;
  if (GetShellArguments(&Argc, &Argv)) {
    // main returns int; an int status keeps its sign in the wider EFI_STATUS.
    return static_cast<EFI_STATUS>(static_cast<INTN>(main(static_cast<int>(Argc), Argv)));
  }
  gST->ConOut->OutputString(gST->ConOut, AsCHAR16(NoShellMessage));
  return EFI_UNSUPPORTED;
}
