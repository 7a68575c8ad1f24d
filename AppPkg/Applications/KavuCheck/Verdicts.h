// SPDX-License-Identifier: BSD-2-Clause-Patent
// Part of the checker, KavuCheck.cpp: the verdicts, each what must hold of
// the three runs and what it prints when it does not, in one table.
#pragma once
#include "Layer.h"
#include "Memory.h"
#include "Print.h"
#include "Recorder.h"
#include "Runs.h"
#include "VerdictRow.h"

namespace {

// Kavu's lines as the console must get them, one call each: the checker's
// own copy, so that no check trusts the code it checks.
const char16_t *const ExpectedLines[] = {u"Test of gSt 1\n\r", u"Test of pKavu 2\n\r", u"Test of myConOut 3\n\r",
                                         u"TIRVO:Test of myConOut 4\n\r"};
constexpr UINTN Lines = sizeof ExpectedLines / sizeof ExpectedLines[0];
const char16_t Tag[] = u"TIRVO:";  // in front of line 4, the last
constexpr UINTN TagLength = sizeof Tag / sizeof Tag[0] - 1;

// A call holds only the first Kept(Length) characters of a long string: those
// and the whole length are compared.
bool LineMatches(const Call &C, const char16_t *Expected) {
  UINTN N = Length(Expected);
  return C.Length == N && Same(C.Text, Expected, Kept(N) * sizeof(CHAR16));
}

// A recorded call's string in quotes, LF and CR as \n and \r.
void PrintQuoted(const Call &C) {
  char16_t Text[2 * MaxChars + 3];
  UINTN N = 0;
  Text[N++] = u'"';
  for (const CHAR16 *S = C.Text; *S != 0; S++) {
    if (*S == u'\n' || *S == u'\r') {
      Text[N++] = u'\\';
      Text[N++] = *S == u'\n' ? u'n' : u'r';
    } else {
      Text[N++] = *S;
    }
  }
  Text[N++] = u'"';
  Text[N] = 0;
  Print(Text);
}

bool SameCall(const Call &A, const Call &B) {
  return A.This == B.This && A.Length == B.Length && Same(A.Text, B.Text, Kept(A.Length) * sizeof(CHAR16));
}

bool SameRecord(const Record &A, const Record &B) {
  if (A.Count != B.Count || A.Status != B.Status) return false;
  for (UINTN I = 0; I < A.Count && I < MaxCalls; I++)
    if (!SameCall(A.Calls[I], B.Calls[I])) return false;
  return true;
}

// The first of MaxMode, Mode, Attribute and CursorVisible that After has
// other than Before, or null; Was and Now get the two values.
const char16_t *ModeChange(const SIMPLE_TEXT_OUTPUT_MODE &Before, const SIMPLE_TEXT_OUTPUT_MODE &After, INT32 &Was,
                           INT32 &Now) {
  const struct {
    const char16_t *Name;
    INT32 Before, After;
  } Fields[] = {{u"MaxMode", Before.MaxMode, After.MaxMode},
                {u"Mode", Before.Mode, After.Mode},
                {u"Attribute", Before.Attribute, After.Attribute},
                {u"CursorVisible", Before.CursorVisible, After.CursorVisible}};
  for (const auto &Field : Fields) {
    if (Field.Before != Field.After) {
      Was = Field.Before;
      Now = Field.After;
      return Field.Name;
    }
  }
  return nullptr;
}

// The first of the calls of a run whose string is not Kavu's line.
UINTN FirstWrongString(const Record &R) {
  UINTN I = 0;
  while (I < Lines && I < R.Count && LineMatches(R.Calls[I], ExpectedLines[I])) I++;
  return I;
}

// The first call whose This is not the console the checker installed.
UINTN FirstOtherThis(const Record &R) {
  UINTN I = 0;
  while (I < R.Count && I < MaxCalls && R.Calls[I].This == &Recorder) I++;
  return I;
}

UINTN TaggedCalls(const Record &R) {
  UINTN Tagged = 0;
  for (UINTN I = 0; I < R.Count && I < MaxCalls; I++)
    if (Same(R.Calls[I].Text, Tag, TagLength * sizeof(CHAR16))) Tagged++;
  return Tagged;
}

// The first call of the lines' after which the cursor was not in column 0.
UINTN FirstOffColumn0(const Record &R) {
  UINTN I = 0;
  while (I < Lines && I < R.Count && R.Calls[I].Column == 0) I++;
  return I;
}

// The firmware console's Mode as the first or else the second forwarding
// run left it, against before the runs: the field that changed, or null.
struct ModeSeen {
  const char16_t *Field;
  INT32 Was, Now;
  bool InSecond;
};
ModeSeen ModeAfterRuns() {
  ModeSeen Seen = {nullptr, 0, 0, false};
  if (!HasMode) return Seen;
  Seen.Field = ModeChange(ModeBefore, Forwarding.ModeAfter, Seen.Was, Seen.Now);
  if (Seen.Field == nullptr) {
    Seen.Field = ModeChange(ModeBefore, Again.ModeAfter, Seen.Was, Seen.Now);
    Seen.InSecond = Seen.Field != nullptr;
  }
  return Seen;
}

void PrintCallsAndStatus(const Record &R) {
  PrintNumber(R.Count);
  Print(u" calls, status ");
  PrintHex(R.Status);
}

// What each verdict must hold of the three runs (Forwarding, Failing, Again),
// and what it prints after "FAIL " when it does not (VerdictRow.h).
bool DevicePathHolds() { return Path != nullptr; }
void DevicePathSeen() { Print(u"cannot build a device path for the application"); }

bool LoadHolds() {
  return Forwarding.LoadStatus == EFI_SUCCESS && Failing.LoadStatus == EFI_SUCCESS && Again.LoadStatus == EFI_SUCCESS;
}
void LoadSeen() {
  Print(u"LoadImage ");
  PrintHex(Forwarding.LoadStatus);
}

bool FourCallsHolds() { return Forwarding.Count == Lines; }
void FourCallsSeen() { PrintCallsAndStatus(Forwarding); }

bool StringsHolds() { return FirstWrongString(Forwarding) == Lines; }
void StringsSeen() {
  UINTN Wrong = FirstWrongString(Forwarding);
  Print(u"call ");
  PrintNumber(Wrong + 1);
  if (Wrong < Forwarding.Count && Wrong < MaxCalls) {
    Print(u" ");
    PrintQuoted(Forwarding.Calls[Wrong]);
  } else {
    Print(u" missing");
  }
}

bool ThisIsConsolesHolds() { return Forwarding.Count == Lines && FirstOtherThis(Forwarding) == Lines; }
void ThisIsConsolesSeen() {
  UINTN Other = FirstOtherThis(Forwarding);
  Print(u"call ");
  PrintNumber(Other + 1);
  Print(u" This ");
  if (Other < MaxCalls) PrintHex(reinterpret_cast<UINTN>(Forwarding.Calls[Other].This));
  Print(u", console ");
  PrintHex(reinterpret_cast<UINTN>(&Recorder));
}

bool Line4OneCallTaggedHolds() {
  return TaggedCalls(Forwarding) == 1 && Forwarding.Count == Lines &&
         LineMatches(Forwarding.Calls[Lines - 1], ExpectedLines[Lines - 1]);
}
void Line4OneCallTaggedSeen() {
  PrintNumber(TaggedCalls(Forwarding));
  Print(u" tagged calls of ");
  PrintNumber(Forwarding.Count);
}

bool StatusHolds() { return Forwarding.Status == EFI_SUCCESS; }
void StatusSeen() { PrintHex(Forwarding.Status); }

bool FailingFourCallsHolds() { return Failing.Count == Lines; }
void FailingFourCallsSeen() { PrintCallsAndStatus(Failing); }

bool FailingStatusHolds() { return Failing.Status == EFI_SUCCESS; }
void FailingStatusSeen() { PrintHex(Failing.Status); }

bool TablesUnchangedHolds() { return Forwarding.TablesSame && Failing.TablesSame && Again.TablesSame; }
void TablesUnchangedSeen() {
  Print(u"after the forwarding, failing and second runs: ");
  Print(Forwarding.TablesSame ? u"same" : u"changed");
  Print(Failing.TablesSame ? u", same" : u", changed");
  Print(Again.TablesSame ? u", same" : u", changed");
}

// The firmware's console state, read while its calls were forwarded.
bool ModeUnchangedHolds() { return HasMode && ModeAfterRuns().Field == nullptr; }
void ModeUnchangedSeen() {
  if (!HasMode) {
    Print(u"ConOut has no Mode record");
    return;
  }
  ModeSeen Seen = ModeAfterRuns();
  Print(Seen.Field);
  Print(u" ");
  PrintSigned(Seen.Was);
  Print(u" before, ");
  PrintSigned(Seen.Now);
  Print(Seen.InSecond ? u" after the second run" : u" after the first run");
}

bool CursorColumn0Holds() { return HasMode && FirstOffColumn0(Forwarding) == Lines; }
void CursorColumn0Seen() {
  UINTN Off = FirstOffColumn0(Forwarding);
  if (!HasMode) {
    Print(u"ConOut has no Mode record");
  } else if (Off < Forwarding.Count) {
    Print(u"call ");
    PrintNumber(Off + 1);
    Print(u" column ");
    PrintSigned(Forwarding.Calls[Off].Column);
  } else {
    PrintNumber(Forwarding.Count);
    Print(u" calls forwarded");
  }
}

bool SecondRunSameHolds() { return SameRecord(Forwarding, Again); }
void SecondRunSameSeen() {
  PrintNumber(Again.Count);
  Print(u" calls in the second run");
}

// The verdicts, one row each, in the order they are printed: the name, what
// must hold, and what is printed after "FAIL " when it does not. The first,
// the device path, is judged before the runs, which need it. The tools read
// the names from this table (Tools/kavu/judge/expected.py): a new verdict is
// its two functions above, a row here and its test in KavuCheckTest.cpp.
// constexpr: the table is in the image as it is, with no code run to fill it.
constexpr VerdictRow Verdicts[] = {
    {u"device_path", DevicePathHolds, DevicePathSeen},
    {u"load", LoadHolds, LoadSeen},
    {u"four_calls", FourCallsHolds, FourCallsSeen},
    {u"strings", StringsHolds, StringsSeen},
    {u"this_is_consoles", ThisIsConsolesHolds, ThisIsConsolesSeen},
    {u"line4_one_call_tagged", Line4OneCallTaggedHolds, Line4OneCallTaggedSeen},
    {u"status", StatusHolds, StatusSeen},
    {u"failing_four_calls", FailingFourCallsHolds, FailingFourCallsSeen},
    {u"failing_status", FailingStatusHolds, FailingStatusSeen},
    {u"tables_unchanged", TablesUnchangedHolds, TablesUnchangedSeen},
    {u"mode_unchanged", ModeUnchangedHolds, ModeUnchangedSeen},
    {u"cursor_column_0", CursorColumn0Holds, CursorColumn0Seen},
    {u"second_run_same", SecondRunSameHolds, SecondRunSameSeen},
};

}  // namespace
