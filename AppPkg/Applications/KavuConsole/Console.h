// SPDX-License-Identifier: BSD-2-Clause-Patent
// Part of the console suite, KavuConsole.cpp: the console under test, its
// state as a case finds and leaves it, and what a case saw when it failed.
#pragma once
#include "Layer.h"
#include "Memory.h"
#include "Print.h"

namespace {

// The console's state a case must leave as it found it.
struct State {
  INT32 MaxMode, Mode, Attribute, Column, Row;
  BOOLEAN Visible;
};

void Take(State &S) {
  const SIMPLE_TEXT_OUTPUT_MODE &M = *Real->Mode;
  S.MaxMode = M.MaxMode;
  S.Mode = M.Mode;
  S.Attribute = M.Attribute;
  S.Column = M.CursorColumn;
  S.Row = M.CursorRow;
  S.Visible = M.CursorVisible;
}

constexpr UINTN NoArgument = ~UINTN(0);

// What a case saw first that was wrong: the call it made (with up to two
// arguments), the quantity, what it was and what it should have been.
struct Finding {
  const char16_t *Call;
  UINTN First, Second;   // NoArgument where there is none
  const char16_t *What;  // null while nothing is wrong
  bool IsStatus;         // Got and Want are statuses, printed in hex
  INTN Got, Want;
  const char16_t *Expected;  // printed instead of Want when not null
  bool Bare;                 // What alone says it
};
Finding Found;
const char16_t *Calls;  // the call the case is making now
UINTN CallFirst, CallSecond;

// The size of the mode the case started in, from QueryMode.
UINTN Columns, Rows;
EFI_STATUS SizeStatus;

void Calling(const char16_t *Call, UINTN First = NoArgument, UINTN Second = NoArgument) {
  Calls = Call;
  CallFirst = First;
  CallSecond = Second;
}

// Keeps the first wrong value a case sees; returns whether it was right.
bool Wrong(const char16_t *What, bool IsStatus, INTN Got, INTN Want, const char16_t *Expected) {
  if (Found.What == nullptr) {
    Found.Call = Calls;
    Found.First = CallFirst;
    Found.Second = CallSecond;
    Found.What = What;
    Found.IsStatus = IsStatus;
    Found.Got = Got;
    Found.Want = Want;
    Found.Expected = Expected;
  }
  return false;
}

bool Expect(const char16_t *What, INTN Got, INTN Want) { return Got == Want || Wrong(What, false, Got, Want, nullptr); }

bool ExpectStatus(EFI_STATUS Got, EFI_STATUS Want) {
  return Got == Want || Wrong(u"status", true, static_cast<INTN>(Got), static_cast<INTN>(Want), nullptr);
}

// Where the cursor must be now.
bool ExpectCursor(UINTN Column, UINTN Row) {
  return Expect(u"CursorColumn", Real->Mode->CursorColumn, static_cast<INTN>(Column)) &&
         Expect(u"CursorRow", Real->Mode->CursorRow, static_cast<INTN>(Row));
}

// A condition that has no single right value: Expected says what would do.
bool ExpectThat(bool Holds, const char16_t *What, INTN Got, const char16_t *Expected, bool IsStatus = false) {
  return Holds || Wrong(What, IsStatus, Got, 0, Expected);
}

void PrintValue(bool IsStatus, INTN Value) {
  if (IsStatus)
    PrintHex(static_cast<UINTN>(Value));
  else
    PrintSigned(static_cast<INT32>(Value));
}

// "CALL(A, B): WHAT GOT, expected WANT"
void PrintFinding() {
  if (Found.Call != nullptr) {
    Print(Found.Call);
    if (Found.First != NoArgument) {
      Print(u"(");
      PrintSigned(static_cast<INT32>(Found.First));
      if (Found.Second != NoArgument) {
        Print(u", ");
        PrintSigned(static_cast<INT32>(Found.Second));
      }
      Print(u")");
    }
    Print(u": ");
  }
  Print(Found.What);
  if (Found.Bare) return;
  Print(u" ");
  PrintValue(Found.IsStatus, Found.Got);
  Print(u", expected ");
  if (Found.Expected != nullptr)
    Print(Found.Expected);
  else
    PrintValue(Found.IsStatus, Found.Want);
}

// The console's calls, as a case makes them.
EFI_STATUS Output(const char16_t *Text) { return Real->OutputString(Real, AsCHAR16(Text)); }
EFI_STATUS Test(const char16_t *Text) { return Real->TestString(Real, AsCHAR16(Text)); }
EFI_STATUS MoveTo(UINTN Column, UINTN Row) { return Real->SetCursorPosition(Real, Column, Row); }

// Puts the cursor at (Column, Row) before a call; false (and found) if the
// console refuses.
bool From(UINTN Column, UINTN Row) {
  const char16_t *Was = Calls;
  UINTN First = CallFirst, Second = CallSecond;
  Calling(u"SetCursorPosition", Column, Row);
  bool Ok = ExpectStatus(MoveTo(Column, Row), EFI_SUCCESS) && ExpectCursor(Column, Row);
  Calling(Was, First, Second);
  return Ok;
}

// Back to the state S: mode, attribute, cursor position and visibility,
// each only through the console's own calls.
void Restore(const State &S) {
  if (Real->Mode->Mode != S.Mode) Real->SetMode(Real, static_cast<UINTN>(S.Mode));
  if (Real->Mode->Attribute != S.Attribute) Real->SetAttribute(Real, static_cast<UINTN>(S.Attribute));
  MoveTo(static_cast<UINTN>(S.Column), static_cast<UINTN>(S.Row));
  if (Real->Mode->CursorVisible != S.Visible) Real->EnableCursor(Real, S.Visible);
}

// The first field of the console that differs from S, found as "left".
bool Restored(const State &S) {
  State Now;
  Take(Now);
  Calling(u"left the console with");
  return Expect(u"MaxMode", Now.MaxMode, S.MaxMode) && Expect(u"Mode", Now.Mode, S.Mode) &&
         Expect(u"Attribute", Now.Attribute, S.Attribute) && Expect(u"CursorColumn", Now.Column, S.Column) &&
         Expect(u"CursorRow", Now.Row, S.Row) && Expect(u"CursorVisible", Now.Visible, S.Visible);
}

// Runs one case from the state the console is in and puts it back; true
// when the case saw nothing wrong and the console is as it was.
bool RunCase(bool (*Case)()) {
  SetMem(&Found, sizeof Found, 0);
  Calling(nullptr);
  if (Real->Mode == nullptr) {
    Wrong(u"ConOut has no Mode record", false, 0, 0, nullptr);
    Found.Bare = true;
    return false;
  }
  State Before;
  Take(Before);
  Calling(u"QueryMode", static_cast<UINTN>(Before.Mode));
  Columns = Rows = 0;
  SizeStatus = Real->QueryMode(Real, static_cast<UINTN>(Before.Mode), &Columns, &Rows);
  Calling(nullptr);
  bool Ok = Case();
  Restore(Before);
  // A case that failed keeps its own finding; one that passed is judged on
  // what it left.
  return Ok && Found.What == nullptr && Restored(Before);
}

// The current mode's size is known: false (and found) if QueryMode failed.
bool Sized() {
  Calling(u"QueryMode", static_cast<UINTN>(Real->Mode->Mode));
  return ExpectStatus(SizeStatus, EFI_SUCCESS) &&
         ExpectThat(Columns > 1 && Rows > 1, u"Columns", INTN(Columns), u"a mode of two columns and rows at least");
}

}  // namespace
