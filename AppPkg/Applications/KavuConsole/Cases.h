// SPDX-License-Identifier: BSD-2-Clause-Patent
// Part of the console suite, KavuConsole.cpp: the cases, each a function
// that drives the console through one behaviour of
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (UEFI 2.10, section 12.4) and judges its
// statuses and Mode record, and the table of them. RunCase puts the console
// back after each; the text a case writes goes to rows 0 and 1 (and the last
// row where it scrolls), the verdicts below.
#pragma once
#include "Console.h"
#include "Layer.h"
#include "SystemTableCrc.h"
#include "VerdictRow.h"

namespace {

// The current mode's record is self-consistent.
bool ModeRecord() {
  const SIMPLE_TEXT_OUTPUT_MODE &M = *Real->Mode;
  return Sized() && ExpectThat(M.MaxMode >= 1, u"MaxMode", M.MaxMode, u"1 or more") &&
         ExpectThat(M.Mode >= 0 && M.Mode < M.MaxMode, u"Mode", M.Mode, u"from 0 to MaxMode - 1") &&
         ExpectThat(M.Attribute >= 0 && M.Attribute <= 0x7F, u"Attribute", M.Attribute, u"from 0 to 0x7f") &&
         ExpectThat(M.CursorColumn >= 0 && UINTN(M.CursorColumn) < Columns, u"CursorColumn", M.CursorColumn,
                    u"inside the mode's columns") &&
         ExpectThat(M.CursorRow >= 0 && UINTN(M.CursorRow) < Rows, u"CursorRow", M.CursorRow,
                    u"inside the mode's rows") &&
         ExpectThat(M.CursorVisible <= 1, u"CursorVisible", M.CursorVisible, u"0 or 1");
}

// Mode 0 is 80x25; mode 1 is 80x50 or unsupported; the others have a size
// or are unsupported; the current one has a size.
bool QueryModes() {
  const INT32 Current = Real->Mode->Mode;
  for (INT32 Mode = 0; Mode < Real->Mode->MaxMode; Mode++) {
    UINTN C = 0, R = 0;
    Calling(u"QueryMode", UINTN(Mode));
    EFI_STATUS Status = Real->QueryMode(Real, UINTN(Mode), &C, &R);
    if (Status == EFI_UNSUPPORTED && Mode != 0 && Mode != Current) continue;
    if (!ExpectStatus(Status, EFI_SUCCESS)) return false;
    if (Mode <= 1 && !(Expect(u"Columns", INTN(C), 80) && Expect(u"Rows", INTN(R), Mode == 0 ? 25 : 50))) return false;
    if (!ExpectThat(C > 0 && R > 0, u"Columns", INTN(C), u"a size of at least one column and row")) return false;
  }
  return true;
}

bool QueryModePastMax() {
  UINTN C = 0, R = 0;
  UINTN Past = UINTN(Real->Mode->MaxMode);
  Calling(u"QueryMode", Past);
  return ExpectStatus(Real->QueryMode(Real, Past, &C, &R), EFI_UNSUPPORTED);
}

// TestString moves nothing: the cursor stays where it was.
bool TestStringDrawable() {
  Calling(u"TestString \"Kavu 0123\" at ", 5, 0);
  return From(5, 0) && ExpectStatus(Test(u"Kavu 0123"), EFI_SUCCESS) && ExpectCursor(5, 0);
}

// U+FFFF is no character at all: no device draws it.
const char16_t NoGlyph[] = u"a\uFFFFb";

bool TestStringUndrawable() {
  Calling(u"TestString \"a<U+FFFF>b\" at ", 5, 0);
  return From(5, 0) && ExpectStatus(Test(NoGlyph), EFI_UNSUPPORTED) && ExpectCursor(5, 0);
}

// OutputString of Text with the cursor at (Column, Row): EFI_SUCCESS and the
// cursor at (ToColumn, ToRow).
struct OutputCase {
  const char16_t *Name;  // how the finding names the call
  const char16_t *Text;
  UINTN Column, Row, ToColumn, ToRow;  // ~0 columns and rows count from the last one
};

constexpr UINTN Last = ~UINTN(0);
UINTN At(UINTN Where, UINTN Size) { return Where >= Last - 8 ? Size - 1 - (Last - Where) : Where; }

bool Outputs(const OutputCase *Cases, UINTN Count) {
  if (!Sized()) return false;
  for (UINTN I = 0; I < Count; I++) {
    const OutputCase &O = Cases[I];
    UINTN Column = At(O.Column, Columns), Row = At(O.Row, Rows);
    Calling(O.Name, Column, Row);
    if (!From(Column, Row) || !ExpectStatus(Output(O.Text), EFI_SUCCESS) ||
        !ExpectCursor(At(O.ToColumn, Columns), At(O.ToRow, Rows)))
      return false;
  }
  return true;
}

template <UINTN N>
bool Outputs(const OutputCase (&Cases)[N]) {
  return Outputs(Cases, N);
}

const OutputCase Advance[] = {{u"OutputString \"Kavu\" at ", u"Kavu", 0, 0, 4, 0},
                              {u"OutputString \"Kavu\" at ", u"Kavu", 5, 1, 9, 1}};
bool OutputAdvance() { return Outputs(Advance); }

// CR: to the start of the row.
const OutputCase CarriageReturn[] = {{u"OutputString \"ab<CR>\" at ", u"ab\r", 5, 1, 0, 1}};
bool OutputCr() { return Outputs(CarriageReturn); }

// LF: one row down, the column kept.
const OutputCase LineFeed[] = {{u"OutputString \"<LF>\" at ", u"\n", 5, 0, 5, 1}};
bool OutputLf() { return Outputs(LineFeed); }

// BS: one column left, never past column 0 (nor up a row).
const OutputCase Backspace[] = {{u"OutputString \"<BS>\" at ", u"\b", 5, 1, 4, 1},
                                {u"OutputString \"<BS>\" at ", u"\b", 0, 1, 0, 1}};
bool OutputBs() { return Outputs(Backspace); }

// The empty string: NUL at once, nothing moves.
const OutputCase Nul[] = {{u"OutputString \"\" at ", u"", 5, 1, 5, 1}};
bool OutputNul() { return Outputs(Nul); }

// Past the last column the text goes on at the start of the next row.
const OutputCase Wrap[] = {{u"OutputString \"ab\" at ", u"ab", Last, 0, 1, 1}};
bool OutputWrap() { return Outputs(Wrap); }

// On the last row, LF and wrapping scroll: the cursor stays on that row.
const OutputCase Scroll[] = {{u"OutputString \"<LF>\" at ", u"\n", 0, Last, 0, Last},
                             {u"OutputString \"ab\" at ", u"ab", Last, Last, 1, Last}};
bool OutputScroll() { return Outputs(Scroll); }

// A glyph the console lacks: EFI_WARN_UNKNOWN_GLYPH exactly when TestString
// says it cannot draw it, and the rest drawn, the unknown one in a cell of
// its own or skipped.
bool OutputUnknownGlyph() {
  Calling(u"TestString \"a<U+FFFF>b\" at ", 0, 0);
  if (!From(0, 0)) return false;
  EFI_STATUS Drawable = Test(NoGlyph);
  if (!ExpectThat(Drawable == EFI_SUCCESS || Drawable == EFI_UNSUPPORTED, u"status", INTN(Drawable),
                  u"EFI_SUCCESS or EFI_UNSUPPORTED", true))
    return false;
  Calling(u"OutputString \"a<U+FFFF>b\" at ", 0, 0);
  if (!ExpectStatus(Output(NoGlyph), Drawable == EFI_SUCCESS ? EFI_SUCCESS : EFI_WARN_UNKNOWN_GLYPH)) return false;
  INT32 Column = Real->Mode->CursorColumn;
  return ExpectThat(Column == 2 || Column == 3, u"CursorColumn", Column, u"2 or 3") &&
         Expect(u"CursorRow", Real->Mode->CursorRow, 0);
}

// Non-ASCII text moves the cursor a column per character, however many
// bytes another encoding takes for it: seven characters, ten in UTF-8.
const char16_t NonAscii[] = u"K\u00e4se \u00df\u00e9";

bool OutputNonAscii() {
  Calling(u"OutputString \"K<U+E4>se <U+DF><U+E9>\" at ", 0, 0);
  if (!From(0, 0)) return false;
  EFI_STATUS Status = Output(NonAscii);
  return ExpectThat(Status == EFI_SUCCESS || Status == EFI_WARN_UNKNOWN_GLYPH, u"status", INTN(Status),
                    u"EFI_SUCCESS or EFI_WARN_UNKNOWN_GLYPH", true) &&
         ExpectCursor(7, 0);
}

// The characters the UEFI specification lists for the console to draw
// (section 12.4): box drawing, block elements, geometric shapes, arrows.
const char16_t BoxDrawing[] =
    u"\u2500\u2502\u250c\u2510\u2514\u2518\u251c\u2524\u252c\u2534\u253c"
    u"\u2550\u2551\u2552\u2553\u2554\u2555\u2556\u2557\u2558\u2559\u255a\u255b\u255c\u255d\u255e\u255f"
    u"\u2560\u2561\u2562\u2563\u2564\u2565\u2566\u2567\u2568\u2569\u256a\u256b\u256c";
const char16_t BlockElements[] = u"\u2588\u2591";
const char16_t GeometricShapes[] = u"\u25b2\u25ba\u25bc\u25c4";
const char16_t Arrows[] = u"\u2191\u2193\u2190\u2192";

// TestString says the console draws them, and OutputString draws them, a
// column each.
template <UINTN N>
bool Draws(const char16_t *Name, const char16_t (&Text)[N]) {
  Calling(Name, 0, 0);
  return Sized() && From(0, 0) && ExpectStatus(Test(Text), EFI_SUCCESS) && ExpectStatus(Output(Text), EFI_SUCCESS) &&
         ExpectCursor(N - 1, 0);
}
bool DrawsBoxes() { return Draws(u"the 40 box-drawing characters at ", BoxDrawing); }
bool DrawsBlocks() { return Draws(u"the 2 block elements at ", BlockElements); }
bool DrawsShapes() { return Draws(u"the 4 geometric shapes at ", GeometricShapes); }
bool DrawsArrows() { return Draws(u"the 4 arrows at ", Arrows); }

// Every defined attribute: foreground 0-15 on background 0-7, each in the
// record once set.
bool SetAttributes() {
  for (UINTN Background = 0; Background < 8; Background++) {
    for (UINTN Foreground = 0; Foreground < 16; Foreground++) {
      UINTN Attribute = EFI_TEXT_ATTR(Foreground, Background);
      Calling(u"SetAttribute", Attribute);
      if (!ExpectStatus(Real->SetAttribute(Real, Attribute), EFI_SUCCESS) ||
          !Expect(u"Attribute", Real->Mode->Attribute, INTN(Attribute)))
        return false;
    }
  }
  return true;
}

// Bits past the background's are reserved: an attribute with them is
// refused, the record unchanged, or taken without them; never kept.
const UINTN Undefined[] = {0x87, 0x107};

bool SetAttributeUndefined() {
  for (UINTN Attribute : Undefined) {
    INT32 Was = Real->Mode->Attribute;
    Calling(u"SetAttribute", Attribute);
    EFI_STATUS Status = Real->SetAttribute(Real, Attribute);
    INT32 Now = Real->Mode->Attribute;
    if (EFI_ERROR(Status) ? !Expect(u"Attribute", Now, Was)
                          : !ExpectThat(Now >= 0 && Now <= 0x7F, u"Attribute", Now, u"from 0 to 0x7f"))
      return false;
  }
  return true;
}

// Inside the mode, at its four corners and its middle.
bool CursorPosition() {
  if (!Sized()) return false;
  for (UINTN I = 0; I < 5; I++) {
    UINTN Column = I == 4 ? Columns / 2 : I % 2 ? Columns - 1 : 0, Row = I == 4 ? Rows / 2 : I / 2 ? Rows - 1 : 0;
    Calling(u"SetCursorPosition", Column, Row);
    if (!ExpectStatus(MoveTo(Column, Row), EFI_SUCCESS) || !ExpectCursor(Column, Row)) return false;
  }
  return true;
}

// Columns of 100 and more, in every mode: taken where the mode has them,
// refused where it has not.
const UINTN Wide[] = {99, 100, 101, 110, 127};

bool CursorPositionWide() {
  for (INT32 Mode = 0; Mode < Real->Mode->MaxMode; Mode++) {
    UINTN C = 0, R = 0;
    if (Real->QueryMode(Real, UINTN(Mode), &C, &R) != EFI_SUCCESS) continue;
    Calling(u"SetMode", UINTN(Mode));
    if (!ExpectStatus(Real->SetMode(Real, UINTN(Mode)), EFI_SUCCESS)) return false;
    for (UINTN Column : Wide) {
      Calling(u"SetCursorPosition", Column, 1);
      EFI_STATUS Status = MoveTo(Column, 1);
      if (Column < C ? !ExpectStatus(Status, EFI_SUCCESS) || !ExpectCursor(Column, 1)
                     : !ExpectStatus(Status, EFI_UNSUPPORTED))
        return false;
    }
  }
  return true;
}

// Outside the mode: EFI_UNSUPPORTED and the cursor where it was.
bool CursorPositionOutside() {
  if (!Sized() || !From(1, 1)) return false;
  // Just past the mode in each direction, and as far as a UINTN goes.
  for (UINTN I = 0; I < 5; I++) {
    UINTN Column = I == 3 ? ~UINTN(0) : I == 1 || I == 4 ? 0 : Columns;
    UINTN Row = I == 4 ? ~UINTN(0) : I == 1 || I == 2 ? Rows : 0;
    Calling(u"SetCursorPosition", Column, Row);
    if (!ExpectStatus(MoveTo(Column, Row), EFI_UNSUPPORTED) || !ExpectCursor(1, 1)) return false;
  }
  return true;
}

// Off, on, and off again: CursorVisible follows, or EFI_UNSUPPORTED where
// the device cannot and the record unchanged.
const BOOLEAN Visible[] = {0, 1, 0};

bool EnablesCursor() {
  for (BOOLEAN V : Visible) {
    BOOLEAN Was = Real->Mode->CursorVisible;
    Calling(u"EnableCursor", V);
    EFI_STATUS Status = Real->EnableCursor(Real, V);
    if (Status == EFI_UNSUPPORTED
            ? !Expect(u"CursorVisible after EFI_UNSUPPORTED", Real->Mode->CursorVisible, Was)
            : !ExpectStatus(Status, EFI_SUCCESS) || !Expect(u"CursorVisible", Real->Mode->CursorVisible, V))
      return false;
  }
  return true;
}

// Cleared in the current attribute, the cursor at (0, 0).
bool ClearsScreen() {
  INT32 Attribute = Real->Mode->Attribute;
  if (!From(3, 1)) return false;
  Calling(u"ClearScreen from ", 3, 1);
  return ExpectStatus(Real->ClearScreen(Real), EFI_SUCCESS) && ExpectCursor(0, 0) &&
         Expect(u"Attribute", Real->Mode->Attribute, Attribute);
}

// Every mode QueryMode gives a size for: set, in the record, the screen
// cleared with the cursor at (0, 0).
bool SetModes() {
  for (INT32 Mode = 0; Mode < Real->Mode->MaxMode; Mode++) {
    UINTN C = 0, R = 0;
    if (Real->QueryMode(Real, UINTN(Mode), &C, &R) != EFI_SUCCESS) continue;
    if (!From(3, 1)) return false;
    Calling(u"SetMode", UINTN(Mode));
    if (!ExpectStatus(Real->SetMode(Real, UINTN(Mode)), EFI_SUCCESS) || !Expect(u"Mode", Real->Mode->Mode, Mode) ||
        !ExpectCursor(0, 0))
      return false;
  }
  return true;
}

// MaxMode, and any mode below it QueryMode has no size for: EFI_UNSUPPORTED,
// and nothing changed.
bool SetModeInvalid() {
  const INT32 Current = Real->Mode->Mode;
  for (INT32 Mode = 0; Mode <= Real->Mode->MaxMode; Mode++) {
    UINTN C = 0, R = 0;
    if (Mode < Real->Mode->MaxMode && Real->QueryMode(Real, UINTN(Mode), &C, &R) != EFI_UNSUPPORTED) continue;
    if (!From(3, 1)) return false;
    Calling(u"SetMode", UINTN(Mode));
    if (!ExpectStatus(Real->SetMode(Real, UINTN(Mode)), EFI_UNSUPPORTED) ||
        !Expect(u"Mode after EFI_UNSUPPORTED", Real->Mode->Mode, Current) || !ExpectCursor(3, 1))
      return false;
  }
  return true;
}

// Reset: EFI_SUCCESS, the screen cleared, the cursor at (0, 0).
bool ResetWith(BOOLEAN ExtendedVerification) {
  if (!From(3, 1)) return false;
  Calling(ExtendedVerification ? u"Reset with extended verification from " : u"Reset from ", 3, 1);
  return ExpectStatus(Real->Reset(Real, ExtendedVerification), EFI_SUCCESS) && ExpectCursor(0, 0);
}
bool Resets() { return ResetWith(0); }
bool ResetsExtended() { return ResetWith(1); }

// The firmware's system table and console interface as the suite found
// them, byte for byte, with a valid CRC32: no case wrote them.
EFI_SYSTEM_TABLE TableBefore;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConsoleBefore;

bool TablesUnchanged() {
  Calling(u"after the cases");
  return ExpectThat(Same(gST, &TableBefore, sizeof TableBefore), u"the system table", 0, u"as before") &&
         ExpectThat(gST->ConOut == Real && Same(Real, &ConsoleBefore, sizeof ConsoleBefore), u"ConOut", 0,
                    u"as before") &&
         ExpectThat(SystemTableCrc() == gST->Hdr.CRC32, u"the system table's CRC32", INTN(gST->Hdr.CRC32),
                    u"its bytes' CRC32", true);
}

template <bool (*Case)()>
bool Holds() {
  return RunCase(Case);
}

// The cases, one row each, in the order they run and are printed: the name,
// the case, and what is printed after "FAIL " (its finding). The tools read
// the names from this table (Tools/kavu/judge/console_checks.py).
constexpr VerdictRow Verdicts[] = {
    {u"mode_record", Holds<ModeRecord>, PrintFinding},
    {u"query_mode", Holds<QueryModes>, PrintFinding},
    {u"query_mode_past_max", Holds<QueryModePastMax>, PrintFinding},
    {u"test_string_drawable", Holds<TestStringDrawable>, PrintFinding},
    {u"test_string_undrawable", Holds<TestStringUndrawable>, PrintFinding},
    {u"output_advance", Holds<OutputAdvance>, PrintFinding},
    {u"output_cr", Holds<OutputCr>, PrintFinding},
    {u"output_lf", Holds<OutputLf>, PrintFinding},
    {u"output_bs", Holds<OutputBs>, PrintFinding},
    {u"output_nul", Holds<OutputNul>, PrintFinding},
    {u"output_wrap", Holds<OutputWrap>, PrintFinding},
    {u"output_scroll", Holds<OutputScroll>, PrintFinding},
    {u"output_unknown_glyph", Holds<OutputUnknownGlyph>, PrintFinding},
    {u"output_non_ascii", Holds<OutputNonAscii>, PrintFinding},
    {u"box_drawing", Holds<DrawsBoxes>, PrintFinding},
    {u"block_elements", Holds<DrawsBlocks>, PrintFinding},
    {u"geometric_shapes", Holds<DrawsShapes>, PrintFinding},
    {u"arrows", Holds<DrawsArrows>, PrintFinding},
    {u"set_attribute", Holds<SetAttributes>, PrintFinding},
    {u"set_attribute_undefined", Holds<SetAttributeUndefined>, PrintFinding},
    {u"cursor_position", Holds<CursorPosition>, PrintFinding},
    {u"cursor_position_wide", Holds<CursorPositionWide>, PrintFinding},
    {u"cursor_position_outside", Holds<CursorPositionOutside>, PrintFinding},
    {u"enable_cursor", Holds<EnablesCursor>, PrintFinding},
    {u"clear_screen", Holds<ClearsScreen>, PrintFinding},
    {u"set_mode", Holds<SetModes>, PrintFinding},
    {u"set_mode_invalid", Holds<SetModeInvalid>, PrintFinding},
    {u"reset", Holds<Resets>, PrintFinding},
    {u"reset_extended", Holds<ResetsExtended>, PrintFinding},
    {u"tables_unchanged", Holds<TablesUnchanged>, PrintFinding},
};

}  // namespace
