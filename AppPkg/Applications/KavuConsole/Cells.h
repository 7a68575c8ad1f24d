// SPDX-License-Identifier: BSD-2-Clause-Patent
// Part of the console suite, KavuConsole.cpp: the cells, drawn with -cells
// after the cases for a picture of the screen to judge (make check takes it
// at the shell's pause after the suite). On a screen cleared in light grey
// on blue (ClearScreen's background), in light grey on black a row each from
// column 0: the drawing cases' characters, the output cases' texts
// (advance, CR, LF, BS, wrapping past the last column), every foreground on
// black and white on every background, then the unknown glyph between two
// letters.
// Nothing is judged here: the tools read the rows (console_checks.py).
#pragma once
#include "Cases.h"
#include "Console.h"

namespace {

// (row, text) drawn from column 0 of the row, in light grey on black.
struct CellRow {
  UINTN Row;
  const char16_t *Text;
};
const CellRow CellRows[] = {
    {0, BoxDrawing}, {1, BlockElements}, {2, GeometricShapes}, {3, Arrows},   {4, NonAscii},
    {5, u"Kavu"},    {6, u"ab\rX"},      {7, u"ab\nc"},        {9, u"ab\bc"},
};
// The colours of EFI_TEXT_ATTR that are drawn here by name (UEFI 2.10, 12.4).
constexpr UINTN Black = 0, Blue = 1, LightGray = 7, White = 15;
constexpr UINTN WrapRow = 10, ForegroundRow = 12, BackgroundRow = 13, UnknownGlyphRow = 14, CellsEnd = 15;

void DrawCells() {
  State Before;
  Take(Before);
  UINTN C = 0, R = 0;
  if (Real->QueryMode(Real, UINTN(Before.Mode), &C, &R) != EFI_SUCCESS || C < 40 || R <= CellsEnd) return;
  // Cleared to a background no text here is drawn on: what is not drawn shows it.
  Real->SetAttribute(Real, EFI_TEXT_ATTR(LightGray, Blue));
  Real->ClearScreen(Real);
  Real->SetAttribute(Real, EFI_TEXT_ATTR(LightGray, Black));
  for (const CellRow &Row : CellRows) {
    MoveTo(0, Row.Row);
    Output(Row.Text);
  }
  // Ten to the last column, then 'a' 'b' at the start of the next row (no
  // move to a column of 100: a known fault of some serial terminals).
  MoveTo(C - 10, WrapRow);
  Output(u"0123456789ab");
  // Column N: foreground N on black (N from 1: black on black shows nothing).
  for (UINTN Foreground = 1; Foreground < 16; Foreground++) {
    MoveTo(Foreground, ForegroundRow);
    Real->SetAttribute(Real, EFI_TEXT_ATTR(Foreground, Black));
    Output(u"X");
  }
  // Column N: white on background N; column 8: black on light grey.
  for (UINTN Background = 0; Background < 9; Background++) {
    MoveTo(Background, BackgroundRow);
    Real->SetAttribute(Real, Background < 8 ? EFI_TEXT_ATTR(White, Background) : EFI_TEXT_ATTR(Black, LightGray));
    Output(u"X");
  }
  MoveTo(0, UnknownGlyphRow);
  Real->SetAttribute(Real, EFI_TEXT_ATTR(LightGray, Black));
  Output(NoGlyph);
  Real->SetAttribute(Real, UINTN(Before.Attribute));
  // What follows (the summary, the shell's lines) under the cells.
  MoveTo(0, CellsEnd + 1);
}

}  // namespace
