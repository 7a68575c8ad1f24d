// SPDX-License-Identifier: BSD-2-Clause-Patent
// Part of the console suite, KavuConsole.cpp: the screen rows, run with
// -screen. Where ConOut is drawn on a screen (EFI_GRAPHICS_OUTPUT_PROTOCOL),
// the suite clears it, draws a header, a calibration row (every printable
// ASCII character but the space), Kavu's four lines (LF CR ends, the tag on
// line 4) and a probe of LF and CR, then reads each cell back with Blt
// (EfiBltVideoToBltBuffer, one cell at a time into a static buffer) and
// names the glyph it shows: the firmware's own bitmap from
// EFI_HII_FONT_PROTOCOL.GetGlyph, or, with no HII font, the glyphs its
// calibration row showed. Each row of the screen must be what section 12.4
// says the calls draw. The cursor is left under the drawing, so that what
// is printed after (the verdicts) does not scroll it away.
#pragma once
#include "Console.h"
#include "Layer.h"
#include "VerdictRow.h"

namespace {

// The largest cell read (EDK II's are 8x19, U-Boot's 8x16), and what is drawn.
constexpr UINTN MaxCellWidth = 32, MaxCellHeight = 32;
constexpr UINTN MaxColumns = 256, MaxDrawnRows = 12;

// What is drawn, in order, from (0, 0) of a cleared screen; the lines are
// Kavu's (docs: README's table), ended LF CR as Kavu ends them.
const char16_t Header[] = u"kavu-console: screen\r\n";
const char16_t Calibration[] =
    u"!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\r\n";
const char16_t *const KavuLines[] = {u"Test of gSt 1\n\r", u"Test of pKavu 2\n\r", u"Test of myConOut 3\n\r",
                                     u"TIRVO:Test of myConOut 4\n\r"};
// LF keeps the column, CR goes to column 0: the next row shows "d c".
const char16_t LineEnds[] = u"ab\nc\rd\r\n";

// The console the screen rows draw through: the firmware's, or the test's
// planted wrapper of it (KAVU_CONSOLE_PLANTED, below).
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Drawn;

struct Geometry {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop;
  EFI_HII_FONT_PROTOCOL *Font;  // null: glyphs from the calibration row
  EFI_STATUS GopStatus, FontStatus;
  UINTN Width, Height;  // of a cell, in pixels
  UINTN Left, Top;      // where column 0 of row 0 is
  UINTN Columns, Rows;  // of the text mode
  UINTN Across, Down;   // the screen's resolution
};
Geometry Grid;

EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixels[MaxCellWidth * MaxCellHeight];  // one cell, as Blt read it
UINT32 Glyphs[128][MaxCellHeight];  // each ASCII character's glyph: bit x of row y is foreground
bool HaveGlyph[128];
char16_t Want[MaxDrawnRows][MaxColumns];  // what each cell must show (' ' for blank)
char16_t Seen[MaxDrawnRows][MaxColumns];  // what it showed: its glyph's character, or '?'
UINTN DrawnRows;                          // rows drawn from row 0
UINTN LinesRow, LineEndsRow;              // where Kavu's first line and the probe start
const char16_t *ScreenProblem;            // why the screen was not read, or null
EFI_STATUS ProblemStatus;

// The cells the calls draw, as section 12.4 has them: a printable character
// in the cursor's cell and one column on (wrapping at the last), CR to
// column 0, LF one row down in the same column.
UINTN ModelColumn, ModelRow;
void Model(const char16_t *Text) {
  for (; *Text != 0; Text++) {
    if (*Text == u'\r') {
      ModelColumn = 0;
    } else if (*Text == u'\n') {
      ModelRow++;
    } else {
      if (ModelColumn == Grid.Columns) {
        ModelColumn = 0;
        ModelRow++;
      }
      if (ModelRow < MaxDrawnRows && ModelColumn < MaxColumns) Want[ModelRow][ModelColumn] = *Text;
      if (ModelRow < MaxDrawnRows && ModelRow + 1 > DrawnRows) DrawnRows = ModelRow + 1;
      ModelColumn++;
    }
  }
}

void Draw(const char16_t *Text) {
  Drawn->OutputString(Drawn, AsCHAR16(Text));
  Model(Text);
}

// A pixel of foreground: anything but the black of the background.
bool Ink(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P) { return (P.Red | P.Green | P.Blue) != 0; }

// The foreground of Width x Height pixels as bit rows.
void MaskOf(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *From, UINTN Width, UINT32 *Mask) {
  for (UINTN Y = 0; Y < Grid.Height; Y++) {
    UINT32 Bits = 0;
    for (UINTN X = 0; X < Grid.Width; X++)
      if (Ink(From[Y * Width + X])) Bits |= UINT32(1) << X;
    Mask[Y] = Bits;
  }
}

// The cell at (Column, Row) as bit rows; false if Blt failed.
bool ReadCell(UINTN Column, UINTN Row, UINT32 *Mask) {
  EFI_STATUS Status = Grid.Gop->Blt(Grid.Gop, Pixels, EfiBltVideoToBltBuffer, Grid.Left + Column * Grid.Width,
                                    Grid.Top + Row * Grid.Height, 0, 0, Grid.Width, Grid.Height,
                                    Grid.Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
  if (Status != EFI_SUCCESS) {
    ScreenProblem = u"Blt(EfiBltVideoToBltBuffer) of a cell failed";
    ProblemStatus = Status;
    return false;
  }
  MaskOf(Pixels, Grid.Width, Mask);
  return true;
}

bool SameMask(const UINT32 *A, const UINT32 *B) {
  for (UINTN Y = 0; Y < Grid.Height; Y++)
    if (A[Y] != B[Y]) return false;
  return true;
}

// The firmware's glyph of C, from its HII font: a cell's size, as bit rows.
bool FontGlyph(char16_t C, UINTN *Width, UINTN *Height, UINT32 *Mask) {
  EFI_IMAGE_OUTPUT *Image = nullptr;
  EFI_STATUS Status = Grid.Font->GetGlyph(Grid.Font, CHAR16(C), nullptr, &Image, nullptr);
  if (Status != EFI_SUCCESS || Image == nullptr) {
    ScreenProblem = u"GetGlyph failed";
    ProblemStatus = Status;
    return false;
  }
  bool Fits = Image->Width <= MaxCellWidth && Image->Height <= MaxCellHeight && Image->Image.Bitmap != nullptr;
  if (Fits && Mask != nullptr) MaskOf(Image->Image.Bitmap, Image->Width, Mask);
  *Width = Image->Width;
  *Height = Image->Height;
  // Both are the firmware's pool memory, ours to free.
  if (Image->Image.Bitmap != nullptr) gBS->FreePool(Image->Image.Bitmap);
  gBS->FreePool(Image);
  if (!Fits) {
    ScreenProblem = u"GetGlyph gave a glyph larger than a cell the suite reads";
    ProblemStatus = EFI_SUCCESS;
  }
  return Fits;
}

// A / B by subtraction: 32-bit ARM code would call a runtime routine the
// image does not have for a division.
UINTN Quotient(UINTN A, UINTN B) {
  UINTN Q = 0;
  for (; A >= B; A -= B) Q++;
  return Q;
}

// Cell sizes a font without an HII font may have: U-Boot's 8x16 first.
struct CellSize {
  UINT8 Width, Height;
};
const CellSize CellSizes[] = {{8, 16}, {8, 19}, {8, 14}, {8, 8}, {10, 20}, {12, 24}, {16, 32}};

// Where the screen's cells are, from how the header row reads under a
// cell size (no HII font): the same character the same glyph, another
// character another one, the space blank. The grid is the whole screen's
// (U-Boot's), its remainder split on both sides, or the text mode's in the
// middle of the screen (EDK II's).
bool HeaderReads(UINTN Across, UINTN Down, const CellSize &Size, bool Centred) {
  Grid.Width = Size.Width;
  Grid.Height = Size.Height;
  UINTN Columns = Centred ? Grid.Columns : Quotient(Across, Size.Width);
  UINTN Rows = Centred ? Grid.Rows : Quotient(Down, Size.Height);
  if (Columns * Size.Width > Across || Rows * Size.Height > Down) return false;
  Grid.Left = (Across - Columns * Size.Width) / 2;
  Grid.Top = (Down - Rows * Size.Height) / 2;
  constexpr UINTN Length = sizeof Header / sizeof Header[0] - 3;  // without CR LF NUL
  static UINT32 Masks[Length][MaxCellHeight];
  for (UINTN I = 0; I < Length; I++) {
    if (!ReadCell(I, 0, Masks[I])) return false;
    bool Blank = true;
    for (UINTN Y = 0; Y < Grid.Height; Y++) Blank = Blank && Masks[I][Y] == 0;
    if (Blank != (Header[I] == u' ')) return false;
    for (UINTN J = 0; J < I; J++)
      if (SameMask(Masks[I], Masks[J]) != (Header[I] == Header[J])) return false;
  }
  return true;
}

// The screen, the font and the cells' size and place: with an HII font,
// its glyphs' size, the text mode's grid in the middle of the screen (as
// EDK II puts it); without one, the size under which the header reads.
bool Locate() {
  SetMem(&Grid, sizeof Grid, 0);
  EFI_GUID GopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, FontGuid = EFI_HII_FONT_PROTOCOL_GUID;
  void *Found = nullptr;
  // ConOut's own screen first (EDK II's console splitter has one), then any.
  Grid.GopStatus = gBS->HandleProtocol(gST->ConsoleOutHandle, &GopGuid, &Found);
  if (Grid.GopStatus != EFI_SUCCESS || Found == nullptr)
    Grid.GopStatus = gBS->LocateProtocol(&GopGuid, nullptr, &Found);
  auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Found);
  if (Grid.GopStatus != EFI_SUCCESS || Gop == nullptr || Gop->Mode == nullptr || Gop->Mode->Info == nullptr) {
    ScreenProblem = u"no Graphics Output Protocol: no screen to read";
    ProblemStatus = Grid.GopStatus;
    return false;
  }
  Grid.Gop = Gop;
  Found = nullptr;
  Grid.FontStatus = gBS->LocateProtocol(&FontGuid, nullptr, &Found);
  Grid.Font = Grid.FontStatus == EFI_SUCCESS ? static_cast<EFI_HII_FONT_PROTOCOL *>(Found) : nullptr;
  if (Real->QueryMode(Real, UINTN(Real->Mode->Mode), &Grid.Columns, &Grid.Rows) != EFI_SUCCESS || Grid.Columns == 0 ||
      Grid.Rows == 0 || Grid.Columns > MaxColumns) {
    ScreenProblem = u"QueryMode of the current mode gave no size the suite reads";
    ProblemStatus = EFI_UNSUPPORTED;
    return false;
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Grid.Gop->Mode->Info;
  UINTN Across = Info->HorizontalResolution, Down = Info->VerticalResolution;
  Grid.Across = Across;
  Grid.Down = Down;
  if (Grid.Font == nullptr) return true;  // the cells are found once the header is drawn
  if (!FontGlyph(u'A', &Grid.Width, &Grid.Height, nullptr)) return false;
  if (Grid.Width == 0 || Grid.Height == 0 || Grid.Columns * Grid.Width > Across || Grid.Rows * Grid.Height > Down) {
    ScreenProblem = u"the text mode's cells do not fit the screen";
    ProblemStatus = EFI_SUCCESS;
    return false;
  }
  Grid.Left = (Across - Grid.Columns * Grid.Width) / 2;
  Grid.Top = (Down - Grid.Rows * Grid.Height) / 2;
  return true;
}

// Without an HII font: the first cell size under which the header reads.
bool FindCells() {
  if (Grid.Font != nullptr) return true;
  for (const CellSize &Size : CellSizes) {
    if (Size.Width * Grid.Columns > Grid.Across || Size.Height > Grid.Down) continue;
    for (int Centred = 0; Centred < 2; Centred++) {
      if (HeaderReads(Grid.Across, Grid.Down, Size, Centred != 0)) return true;
      if (ScreenProblem != nullptr) return false;
    }
  }
  ScreenProblem = u"no HII font, and the header row reads under no cell size the suite knows";
  ProblemStatus = Grid.FontStatus;
  return false;
}

// Each printable ASCII character's glyph: the font's, or the cell the
// calibration row drew it in; the space is blank.
bool LearnGlyphs() {
  SetMem(HaveGlyph, sizeof HaveGlyph, 0);
  SetMem(Glyphs[u' '], sizeof Glyphs[u' '], 0);
  HaveGlyph[u' '] = true;
  if (Grid.Font != nullptr) {
    for (char16_t C = u'!'; C < 127; C++) {
      UINTN W = 0, H = 0;
      if (!FontGlyph(C, &W, &H, Glyphs[C])) return false;
      if (W != Grid.Width || H != Grid.Height) {
        ScreenProblem = u"GetGlyph gave glyphs of another size than 'A'";
        return false;
      }
      HaveGlyph[C] = true;
    }
    return true;
  }
  // The header and the calibration's first row: cells no console's width
  // can move.
  for (UINTN Row = 0; Row < 2 && Row < LinesRow; Row++) {
    for (UINTN Column = 0; Column < Grid.Columns; Column++) {
      char16_t C = Want[Row][Column];
      if (C <= u' ' || C >= 127 || HaveGlyph[C]) continue;
      if (!ReadCell(Column, Row, Glyphs[C])) return false;
      HaveGlyph[C] = true;
    }
  }
  return true;
}

// Each cell drawn, read back and named.
bool ReadBack() {
  UINT32 Mask[MaxCellHeight];
  for (UINTN Row = 0; Row < DrawnRows; Row++) {
    for (UINTN Column = 0; Column < Grid.Columns; Column++) {
      if (!ReadCell(Column, Row, Mask)) return false;
      char16_t Name = u'?';
      for (char16_t C = u' '; C < 127 && Name == u'?'; C++)
        if (HaveGlyph[C] && SameMask(Mask, Glyphs[C])) Name = C;
      Seen[Row][Column] = Name;
    }
  }
  return true;
}

#if defined(KAVU_CONSOLE_PLANTED)
// The tests' planted faults, in a build of the suite only the tests make:
// a wrapper of ConOut that renders each LF as CR LF (1), or drops the tag
// from line 4 (2). The suite's own cases still go to the firmware's ConOut.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Planted;
char16_t PlantedText[256];

EFI_STATUS EFIAPI PlantedOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CONSOLE_STRING String) {
  const char16_t *From = reinterpret_cast<const char16_t *>(String);
  UINTN N = 0;
  if (KAVU_CONSOLE_PLANTED == 2 && Same(From, u"TIRVO:", 6 * sizeof(char16_t))) From += 6;
  for (; *From != 0 && N + 2 < sizeof PlantedText / sizeof PlantedText[0]; From++) {
    if (KAVU_CONSOLE_PLANTED == 1 && *From == u'\n') PlantedText[N++] = u'\r';
    PlantedText[N++] = *From;
  }
  PlantedText[N] = 0;
  return Real->OutputString(Real, AsCHAR16(PlantedText));
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *DrawnConsole() {
  CopyMem(&Planted, Real, sizeof Planted);
  Planted.OutputString = PlantedOutput;
  return &Planted;
}
#else
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *DrawnConsole() { return Real; }
#endif

// Draws the screen and reads it back once, for all the screen rows: the
// mode, attribute and cursor visibility put back, the cursor left under
// the drawing.
void DrawAndRead() {
  ScreenProblem = nullptr;
  ProblemStatus = EFI_SUCCESS;
  SetMem(Want, sizeof Want, 0);
  SetMem(Seen, sizeof Seen, 0);
  DrawnRows = 0;
  if (Real->Mode == nullptr) {
    ScreenProblem = u"ConOut has no Mode record";
    return;
  }
  if (!Locate()) return;
  State Before;
  Take(Before);
  Drawn = DrawnConsole();
  // Light grey on black: the background Ink takes to be no foreground.
  Real->SetAttribute(Real, EFI_TEXT_ATTR(7, 0));
  Real->ClearScreen(Real);
  for (UINTN Row = 0; Row < MaxDrawnRows; Row++)
    for (UINTN Column = 0; Column < MaxColumns; Column++) Want[Row][Column] = u' ';
  ModelColumn = ModelRow = 0;
  Draw(Header);
  Draw(Calibration);
  LinesRow = ModelRow;
  for (const char16_t *Line : KavuLines) Draw(Line);
  LineEndsRow = ModelRow;
  Draw(LineEnds);
  // The cursor under the drawing: no cell read shows it.
  MoveTo(0, DrawnRows < Grid.Rows ? DrawnRows : Grid.Rows - 1);
  if (FindCells() && LearnGlyphs()) ReadBack();
  if (Real->Mode->Mode != Before.Mode) Real->SetMode(Real, UINTN(Before.Mode));
  if (Real->Mode->Attribute != Before.Attribute) Real->SetAttribute(Real, UINTN(Before.Attribute));
  if (Real->Mode->CursorVisible != Before.Visible) Real->EnableCursor(Real, Before.Visible);
}

// Rows [From, To) show what was drawn there, cell by cell.
bool ScreenShows(UINTN From, UINTN To) {
  SetMem(&Found, sizeof Found, 0);
  if (ScreenProblem != nullptr) return false;
  for (UINTN Row = From; Row < To && Row < DrawnRows; Row++)
    for (UINTN Column = 0; Column < Grid.Columns; Column++)
      if (Seen[Row][Column] != Want[Row][Column]) {
        Calling(u"the screen's cell (column, row) ", Column, Row);
        Wrong(u"shows", false, INTN(Seen[Row][Column]), INTN(Want[Row][Column]), nullptr);
        return false;
      }
  return true;
}

bool ScreenGlyphs() { return ScreenShows(0, LinesRow); }
bool ScreenLines() { return ScreenShows(LinesRow, LinesRow + 3); }
bool ScreenTag() { return ScreenShows(LinesRow + 3, LinesRow + 4); }
bool ScreenLineEnds() { return ScreenShows(LineEndsRow, DrawnRows); }

// A cell's character in quotes ('?': no glyph the suite knows).
void PrintCell(INTN C) {
  // Filled one by one: an initialised array is a memcpy, which kit images lack.
  char16_t Text[4];
  Text[0] = Text[2] = u'\'';
  Text[1] = char16_t(C);
  Text[3] = 0;
  Print(Text);
}

// "CALL(COLUMN, ROW): shows 'X' (0x58), expected 'Y'", or why the screen
// was not read.
void PrintScreenFinding() {
  if (ScreenProblem != nullptr) {
    Print(ScreenProblem);
    Print(u" (status ");
    PrintHex(ProblemStatus);
    Print(Grid.Gop != nullptr && Grid.Font == nullptr ? u"; no HII font: glyphs from the calibration row)" : u")");
    return;
  }
  Print(Found.Call);
  Print(u"(");
  PrintNumber(Found.First);
  Print(u", ");
  PrintNumber(Found.Second);
  Print(u"): shows ");
  PrintCell(Found.Got);
  Print(u", expected ");
  PrintCell(Found.Want);
}

}  // namespace

// The screen rows, in the order they are printed (after the cases, with
// -screen): the name, what must hold, what is printed after "FAIL ". The
// tools read the names from this table (Tools/kavu/boot/stick.py).
namespace ScreenRows {
constexpr VerdictRow Verdicts[] = {
    {u"screen_glyphs", ScreenGlyphs, PrintScreenFinding},
    {u"screen_lines", ScreenLines, PrintScreenFinding},
    {u"screen_tag", ScreenTag, PrintScreenFinding},
    {u"screen_line_ends", ScreenLineEnds, PrintScreenFinding},
};
}  // namespace ScreenRows
