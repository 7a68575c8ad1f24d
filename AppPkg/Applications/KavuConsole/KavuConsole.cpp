// SPDX-License-Identifier: BSD-2-Clause-Patent
// The console suite: drives the console it was started with (gST->ConOut)
// through every function of EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, case by case,
// each judged on its statuses and the Mode record and the console put back
// as it was, and prints one verdict per case, each line
// "kavu-console: NAME: ok" or "kavu-console: NAME: FAIL what was seen",
// then "kavu-console: summary: N ok, M failed". With the argument -screen
// the screen rows follow the cases (Screen.h): the screen read back; with
// -cells the cases' characters are drawn for a picture (Cells.h). It
// returns EFI_SUCCESS when every verdict is ok, EFI_ABORTED otherwise.
#include "KavuConsole.h"

// The suite's parts, included here alone: one translation unit.
// clang-format off
#include "Console.h"
#include "Cases.h"
#include "Cells.h"
#include "Screen.h"
// clang-format on
#include "ShellArguments.h"

namespace {

const char16_t Prefix[] = u"kavu-console: ";  // of each line it prints

// The shell gave Want as the first argument.
bool Wanted(const char16_t *Want) {
  UINTN Argc = 0;
  CHAR16 **Argv = nullptr;
  if (!GetShellArguments(&Argc, &Argv) || Argc < 2) return false;
  const CHAR16 *Got = Argv[1];
  UINTN I = 0;
  while (Want[I] != 0 && Got[I] == Want[I]) I++;
  return Want[I] == 0 && Got[I] == 0;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KavuConsoleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);
  Passed = Failed = 0;
  Real = gST->ConOut;
  CopyMem(&TableBefore, gST, sizeof TableBefore);
  CopyMem(&ConsoleBefore, Real, sizeof ConsoleBefore);
  bool Screen = Wanted(u"-screen");
  for (const VerdictRow &Row : Verdicts) Judge(Prefix, Row);
  if (Wanted(u"-cells")) DrawCells();
  if (Screen) {
    DrawAndRead();
    for (const VerdictRow &Row : ScreenRows::Verdicts) Judge(Prefix, Row);
  }
  return Summary(Prefix) == 0 ? EFI_SUCCESS : EFI_ABORTED;
}
