// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FakeConsole.h"

#include <cassert>

namespace {

// Emulates a text console in memory. The protocol's functions are static, so they reach the live
// object through Instance and work on its Mode, Screen and Drawing; an object must exist before
// they are called, and one at a time. Text goes from OutputString through Draws to Put, which
// fills a cell, moves the cursor and calls NewLine when a row is full; NewLine scrolls at the
// bottom. Each fault flag changes one step of this.
FakeConsole *Instance;

}  // namespace

// Drawing may read Mode.Attribute here because Mode is declared earlier in the class, and members
// are initialised in declaration order.
FakeConsole::FakeConsole(ConsoleFaults Faults) : Faults(Faults), Drawing(Mode.Attribute) {
  assert(Instance == nullptr);
  Instance = this;
  Protocol = {Reset,        OutputString, TestString,        QueryMode,    SetMode,
              SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &Mode};
  Clear();
  // Clear counts itself, so the set-up call is taken back and Clears starts at 0 for the test.
  Clears = 0;
}

FakeConsole::~FakeConsole() { Instance = nullptr; }

FakeConsole &FakeConsole::Self() { return *Instance; }

bool FakeConsole::Draws(CHAR16 C) {
  static const std::u16string Listed =
      u"\u2500\u2502\u250c\u2510\u2514\u2518\u251c\u2524\u252c\u2534\u253c"
      u"\u2550\u2551\u2552\u2553\u2554\u2555\u2556\u2557\u2558\u2559\u255a\u255b\u255c\u255d\u255e\u255f"
      u"\u2560\u2561\u2562\u2563\u2564\u2565\u2566\u2567\u2568\u2569\u256a\u256b\u256c"
      u"\u2588\u2591\u25b2\u25ba\u25bc\u25c4\u2190\u2191\u2192\u2193";
  return (C >= 0x20 && C < 0x7F) || (C >= 0xA0 && C <= 0xFF) || Listed.find(C) != std::u16string::npos;
}

// The loose SetMode can store mode 3, one past the table; the remainder turns it into entry 0,
// 80x25, rather than an index out of range.
FakeConsole::Size FakeConsole::Current() const { return Sizes[static_cast<size_t>(Mode.Mode) % Sizes.size()]; }

void FakeConsole::Clear() {
  Size S = Current();
  Screen.assign(S.Rows, std::vector<Cell>(S.Columns, Cell{u' ', Drawing}));
  Clears++;
}

void FakeConsole::NewLine() {
  if (static_cast<UINTN>(Mode.CursorRow) + 1 < Screen.size()) {
    Mode.CursorRow++;
    return;
  }
  // On the last row the top row is dropped and a blank one added, so the cursor row stays and
  // Screen keeps its height.
  Screen.erase(Screen.begin());
  Screen.push_back(std::vector<Cell>(Current().Columns, Cell{u' ', Drawing}));
}

void FakeConsole::Put(CHAR16 C) {
  Screen[Mode.CursorRow][Mode.CursorColumn] = {C, Drawing};
  UINTN Advance = !Faults.ColumnPerUtf8Byte ? 1 : C < 0x80 ? 1 : C < 0x800 ? 2 : 3;
  for (UINTN I = 0; I < Advance; I++) {
    // Wrapping is checked at each single column: in 100 columns, a three-column advance from
    // column 99 goes to 0 of the next row, then 1, then 2.
    if (static_cast<UINTN>(++Mode.CursorColumn) < Current().Columns) continue;
    Mode.CursorColumn = 0;
    NewLine();
  }
}

EFI_STATUS EFIAPI FakeConsole::Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  FakeConsole &C = Self();
  C.Clear();
  C.Mode.CursorColumn = C.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeConsole::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  FakeConsole &C = Self();
  EFI_STATUS Status = EFI_SUCCESS;
  C.Written += String;
  for (; *String != 0; String++) {
    if (*String == u'\r') {
      C.Mode.CursorColumn = 0;
    } else if (*String == u'\n') {
      // A line feed keeps the column; text starts at the left again only after a carriage return.
      C.NewLine();
    } else if (*String == u'\b') {
      if (C.Mode.CursorColumn > 0) C.Mode.CursorColumn--;
    } else if (Draws(*String)) {
      C.Put(*String);
    } else {
      Status = EFI_WARN_UNKNOWN_GLYPH;  // skipped
    }
  }
  return Status;
}

EFI_STATUS EFIAPI FakeConsole::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  for (; *String != 0; String++)
    if (*String != u'\r' && *String != u'\n' && *String != u'\b' && !Draws(*String)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeConsole::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN ModeNumber, UINTN *Columns,
                                         UINTN *Rows) {
  FakeConsole &C = Self();
  if (ModeNumber >= static_cast<UINTN>(C.Mode.MaxMode) || C.Sizes[ModeNumber].Columns == 0) return EFI_UNSUPPORTED;
  Size S = C.Faults.SizeOfSerialLine ? Size{80, 25} : C.Sizes[ModeNumber];
  *Columns = S.Columns;
  *Rows = S.Rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeConsole::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN ModeNumber) {
  FakeConsole &C = Self();
  if (C.Faults.SetModeLoose) {
    bool Listed = ModeNumber < C.Sizes.size();
    // With MaxMode 3, the > lets mode 3 through; Listed then keeps it from indexing Sizes, which
    // has entries 0 to 2.
    if (ModeNumber > static_cast<UINTN>(C.Mode.MaxMode) || (Listed && C.Sizes[ModeNumber].Columns == 0))
      return EFI_UNSUPPORTED;
    C.Mode.Mode = static_cast<INT32>(ModeNumber);
    C.Screen.resize(C.Current().Rows, std::vector<Cell>(C.Current().Columns, Cell{u' ', C.Drawing}));
    // Resizing Screen changes the number of rows but leaves the surviving rows at their old width,
    // so each is resized too.
    for (auto &Row : C.Screen) Row.resize(C.Current().Columns, Cell{u' ', C.Drawing});
    UINTN Columns = C.Current().Columns, Rows = C.Current().Rows;
    // Put indexes Screen at the cursor unchecked, so a cursor outside the new size is pulled in:
    // from 100x31 to 80x25, column 99 becomes 79.
    if (static_cast<UINTN>(C.Mode.CursorColumn) >= Columns) C.Mode.CursorColumn = static_cast<INT32>(Columns - 1);
    if (static_cast<UINTN>(C.Mode.CursorRow) >= Rows) C.Mode.CursorRow = static_cast<INT32>(Rows - 1);
    return EFI_SUCCESS;
  }
  if (ModeNumber >= static_cast<UINTN>(C.Mode.MaxMode) || C.Sizes[ModeNumber].Columns == 0) return EFI_UNSUPPORTED;
  C.Mode.Mode = static_cast<INT32>(ModeNumber);
  C.Clear();
  C.Mode.CursorColumn = C.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeConsole::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Attribute) {
  FakeConsole &C = Self();
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  C.Drawing = static_cast<INT32>(Attribute);
  if (!C.Faults.AttributeNotRecorded) C.Mode.Attribute = C.Drawing;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeConsole::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  FakeConsole &C = Self();
  C.Clear();
  if (!C.Faults.ClearLeavesCursor) C.Mode.CursorColumn = C.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeConsole::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  FakeConsole &C = Self();
  if (Column >= C.Current().Columns || Row >= C.Current().Rows) return EFI_UNSUPPORTED;
  C.Mode.CursorColumn = static_cast<INT32>(Column);
  C.Mode.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeConsole::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN Visible) {
  FakeConsole &C = Self();
  if (!C.Faults.VisibleNotRecorded) C.Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}
