// SPDX-License-Identifier: BSD-2-Clause-Patent
// The checker: runs Kavu.efi, as the shell would, under a recording console
// installed in gST->ConOut, and prints one verdict per check, each line
// "kavu-check: NAME: ok" or "kavu-check: NAME: FAIL what was seen":
//   KavuCheck.efi [PATH]     the image PATH on this image's device, \Kavu.efi by default
// Started without a shell (by a boot manager) it runs \Kavu.efi beside it.
// It returns EFI_SUCCESS when every verdict is ok, EFI_ABORTED otherwise.
#include "KavuCheck.h"
#include "ShellArguments.h"

// The checker's parts, included here alone: one translation unit, as the one
// file they were cut from, and in its order, which the kit's compilers lay
// the functions out by.
// clang-format off
#include "Recorder.h"
#include "DevicePath.h"
#include "Runs.h"
#include "Verdicts.h"
// clang-format on

namespace {

const char16_t Prefix[] = u"kavu-check: ";  // of each line it prints

char16_t DefaultApplication[] = u"\\Kavu.efi";

// Returns the number of failed verdicts.
UINTN Check(CHAR16 *Application) {
  Passed = Failed = 0;
  SetMem(&Forwarding, sizeof Forwarding, 0);
  SetMem(&Failing, sizeof Failing, 0);
  SetMem(&Again, sizeof Again, 0);
  Real = gST->ConOut;
  HasMode = Real->Mode != nullptr;
  if (HasMode) CopyMem(&ModeBefore, Real->Mode, sizeof ModeBefore);
  Path = PathOnOurDevice(Application);
  auto *Own = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(ImageProtocol(EFI_SHELL_PARAMETERS_PROTOCOL_GUID));
  static char16_t Argument[] = u"kavu-check-argument";
  CHAR16 *ChildArgv[] = {Application, AsCHAR16(Argument), nullptr};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {ChildArgv, 2, Own ? Own->StdIn : nullptr, Own ? Own->StdOut : nullptr,
                                              Own ? Own->StdErr : nullptr};
  if (!Judge(Prefix, Verdicts[0])) return Summary(Prefix);

  Forwarding.Answer = EFI_SUCCESS;
  Run(Forwarding, Path, Parameters);
  Failing.Answer = EFI_DEVICE_ERROR;
  Run(Failing, Path, Parameters);
  Again.Answer = EFI_SUCCESS;
  Run(Again, Path, Parameters);

  for (UINTN I = 1; I < sizeof Verdicts / sizeof Verdicts[0]; I++) Judge(Prefix, Verdicts[I]);
  return Summary(Prefix);
}

}  // namespace

// The same status from the shell and from a boot manager: an error status is
// what both report as a failure.
extern "C" EFI_STATUS EFIAPI KavuCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);
  UINTN Argc = 0;
  CHAR16 **Argv = nullptr;
  CHAR16 *Application = AsCHAR16(DefaultApplication);
  if (GetShellArguments(&Argc, &Argv) && Argc >= 2) Application = Argv[1];
  return Check(Application) == 0 ? EFI_SUCCESS : EFI_ABORTED;
}
