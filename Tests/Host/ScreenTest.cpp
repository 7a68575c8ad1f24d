// SPDX-License-Identifier: BSD-2-Clause-Patent
// The console suite's screen rows (KavuConsole.efi -screen) against a fake
// screen: a Graphics Output Protocol whose Blt draws the fake console's
// cells, centred as EDK II centres them, in a font of its own, and an HII
// font that gives the same glyphs. A screen that shows what the calls drew
// passes every row, with the font and without it (the calibration row);
// each fault of a screen fails exactly the rows that show it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "FakeConsole.h"
#include "FakeFirmware.h"
#include "KavuConsole.h"
#include "Protocol/GraphicsOutput.h"
#include "Protocol/HiiFont.h"
#include "Protocol/ShellParameters.h"

namespace {

constexpr EFI_STATUS NotFound = EFI_ERROR_BIT | 14;
constexpr UINTN Width = 8, Height = 16, Across = 1024, Down = 768;

// The font: row 0 of a glyph is its character's code (so every glyph
// differs), the others a pattern of it; the space is blank.
UINT32 GlyphRow(CHAR16 C, UINTN Y) {
  if (C == u' ') return 0;
  return Y == 0 ? C & 0xFF : ((C * 37u + Y * 11u) >> (Y % 3)) & 0xFF;
}

struct FakeScreen {
  FakeConsole &Console;
  CHAR16 WrongFor = 0;  // the screen draws this character with the next one's glyph
  EFI_GRAPHICS_OUTPUT_PROTOCOL Gop{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE GopMode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  EFI_HII_FONT_PROTOCOL Font{};
  bool HasGop = true, HasFont = true;
  static FakeScreen *Self;

  explicit FakeScreen(FakeConsole &C) : Console(C) {
    Self = this;
    Info.HorizontalResolution = Across;
    Info.VerticalResolution = Down;
    Info.PixelsPerScanLine = Across;
    GopMode.MaxMode = 1;
    GopMode.Info = &Info;
    GopMode.SizeOfInfo = sizeof Info;
    Gop.Blt = Blt;
    Gop.Mode = &GopMode;
    Font.GetGlyph = GetGlyph;
  }
  ~FakeScreen() { Self = nullptr; }

  // The pixel at (X, Y): the console's cell there, centred on the screen.
  bool Ink(UINTN X, UINTN Y) const {
    UINTN Rows = Console.Screen.size(), Columns = Rows ? Console.Screen[0].size() : 0;
    UINTN Left = (Across - Columns * Width) / 2, Top = (Down - Rows * Height) / 2;
    if (X < Left || Y < Top || X >= Left + Columns * Width || Y >= Top + Rows * Height) return false;
    CHAR16 C = Console.Screen[(Y - Top) / Height][(X - Left) / Width].Char;
    if (C == WrongFor) C++;
    return (GlyphRow(C, (Y - Top) % Height) >> ((X - Left) % Width)) & 1;
  }

  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX, UINTN SourceY,
                               UINTN DestinationX, UINTN DestinationY, UINTN W, UINTN H, UINTN Delta) {
    if (Operation != EfiBltVideoToBltBuffer || SourceX + W > Across || SourceY + H > Down) return EFI_INVALID_PARAMETER;
    UINTN Stride = Delta ? Delta / sizeof *Buffer : W;
    for (UINTN Y = 0; Y < H; Y++)
      for (UINTN X = 0; X < W; X++) {
        UINT8 V = Self->Ink(SourceX + X, SourceY + Y) ? 0xAA : 0;
        Buffer[(DestinationY + Y) * Stride + DestinationX + X] = {V, V, V, 0};
      }
    return EFI_SUCCESS;
  }

  // Allocated as the firmware's pool; the suite frees both with FreePool.
  static EFI_STATUS EFIAPI GetGlyph(const EFI_HII_FONT_PROTOCOL *, CHAR16 C, const EFI_FONT_DISPLAY_INFO *,
                                    EFI_IMAGE_OUTPUT **Blt, UINTN *) {
    auto *Image = static_cast<EFI_IMAGE_OUTPUT *>(std::calloc(1, sizeof(EFI_IMAGE_OUTPUT)));
    auto *Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(
        std::calloc(Width * Height, sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL)));
    Image->Width = Width;
    Image->Height = Height;
    Image->Image.Bitmap = Bitmap;
    for (UINTN Y = 0; Y < Height; Y++)
      for (UINTN X = 0; X < Width; X++)
        if ((GlyphRow(C, Y) >> X) & 1) Bitmap[Y * Width + X] = {0xFF, 0xFF, 0xFF, 0};
    *Blt = Image;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Guid, void *, void **Interface) {
    EFI_GUID GopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, FontGuid = EFI_HII_FONT_PROTOCOL_GUID;
    *Interface = nullptr;
    if (Self->HasGop && BytesOf(*Guid) == BytesOf(GopGuid)) *Interface = &Self->Gop;
    if (Self->HasFont && BytesOf(*Guid) == BytesOf(FontGuid)) *Interface = &Self->Font;
    return *Interface ? EFI_SUCCESS : NotFound;
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE, const EFI_GUID *, void **) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FreePool(void *Buffer) {
    std::free(Buffer);
    return EFI_SUCCESS;
  }
};
FakeScreen *FakeScreen::Self;

EFI_STATUS EFIAPI CalculateCrc32(const void *Data, UINTN Size, UINT32 *Crc) {
  *Crc = Crc32(Data, Size);
  return EFI_SUCCESS;
}

// The screen rows' verdicts in what the console got: {name: "ok" or "FAIL ..."}.
std::map<std::string, std::string> ScreenVerdicts(const std::u16string &Written) {
  std::string Text;
  for (CHAR16 C : Written) Text += C < 0x80 ? static_cast<char>(C) : '?';
  std::map<std::string, std::string> Found;
  const std::string Prefix = "kavu-console: screen_";
  for (size_t At = Text.find(Prefix); At != std::string::npos; At = Text.find(Prefix, At + 1)) {
    std::string Line = Text.substr(At + 14, Text.find("\r\n", At) - At - 14);
    Found[Line.substr(0, Line.find(": "))] = Line.substr(Line.find(": ") + 2);
  }
  return Found;
}

struct Screen {
  const char *Name;
  bool HasGop, HasFont;
  CHAR16 WrongFor;
  bool SizeOfSerialLine;
  std::map<std::string, std::string> Fails;  // row: what it says after FAIL (its start)
};

const std::string Gone = "no Graphics Output Protocol: no screen to read (status 0x800000000000000e)";
const Screen Screens[] = {
    {"AsDrawnWithTheFont", true, true, 0, false, {}},
    {"AsDrawnWithoutAFontCalibrated", true, false, 0, false, {}},
    // 'o' drawn as 'p': the header, lines 1 to 4 have one, the probe none.
    {"AGlyphDrawnForAnother",
     true,
     true,
     u'o',
     false,
     {{"screen_glyphs", "the screen's cell (column, row) (6, 0): shows 'p', expected 'o'"},
      {"screen_lines", "the screen's cell (column, row) (5, 2): shows 'p', expected 'o'"},
      {"screen_tag", "the screen's cell (column, row) (11, 5): shows 'p', expected 'o'"}}},
    // The console says 80x25 (the serial line's size) and draws 100x31:
    // its text is not where the mode's grid is centred.
    {"TheSizeOfTheSerialLine",
     true,
     true,
     0,
     true,
     {{"screen_glyphs", "the screen's cell (column, row) (0, 0): shows 'a', expected 'k'"},
      {"screen_lines", "the screen's cell (column, row) (0, 3): shows ' ', expected 'T'"},
      {"screen_tag", "the screen's cell (column, row) (0, 6): shows ' ', expected 'T'"},
      {"screen_line_ends", "the screen's cell (column, row) (0, 7): shows ' ', expected 'a'"}}},
    {"NoScreen",
     false,
     true,
     0,
     false,
     {{"screen_glyphs", Gone}, {"screen_lines", Gone}, {"screen_tag", Gone}, {"screen_line_ends", Gone}}},
};

class ScreenTest : public ::testing::TestWithParam<Screen> {};

TEST_P(ScreenTest, EachRowShowsWhatWasDrawnOrSaysWhereNot) {
  const Screen &S = GetParam();
  FakeFirmware Firmware;
  ConsoleFaults Faults;
  Faults.SizeOfSerialLine = S.SizeOfSerialLine;
  FakeConsole Console(Faults);
  Console.Mode.CursorRow = 20;
  FakeScreen Fake(Console);
  Fake.HasGop = S.HasGop;
  Fake.HasFont = S.HasFont;
  Fake.WrongFor = S.WrongFor;
  Firmware.BootServices.CalculateCrc32 = CalculateCrc32;
  Firmware.BootServices.LocateProtocol = FakeScreen::LocateProtocol;
  Firmware.BootServices.HandleProtocol = FakeScreen::HandleProtocol;
  Firmware.BootServices.FreePool = FakeScreen::FreePool;
  CHAR16 Name[] = u"KavuConsole.efi", Screen[] = u"-screen";
  CHAR16 *Argv[] = {Name, Screen};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{Argv, 2, nullptr, nullptr, nullptr};
  Firmware.Install(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
  Firmware.SystemTable.ConOut = &Console.Protocol;
  Firmware.SystemTable.Hdr.CRC32 = 0;
  Firmware.SystemTable.Hdr.CRC32 = Crc32(&Firmware.SystemTable, Firmware.SystemTable.Hdr.HeaderSize);
  KavuConsoleEntry(Firmware.ImageHandle, &Firmware.SystemTable);

  std::map<std::string, std::string> Got = ScreenVerdicts(Console.Written);
  const std::set<std::string> Rows = {"screen_glyphs", "screen_lines", "screen_tag", "screen_line_ends"};
  ASSERT_EQ(Got.size(), Rows.size());
  for (const std::string &Row : Rows) {
    auto Fail = S.Fails.find(Row);
    EXPECT_EQ(Got[Row], Fail == S.Fails.end() ? "ok" : "FAIL " + Fail->second) << Row;
  }
  // The drawing stays on the screen: the header on row 0, the verdicts under the probe.
  if (S.HasGop) {
    auto Row = [&](size_t R) {
      std::string Text;
      for (const auto &Cell : Console.Screen[R]) Text += static_cast<char>(Cell.Char);
      return Text.substr(0, Text.find_last_not_of(' ') + 1);
    };
    EXPECT_EQ(Row(0), "kavu-console: screen");
    size_t Probe = 7;
    while (Probe < Console.Screen.size() && Row(Probe) != "d c") Probe++;
    size_t Verdict = Probe + 1;
    while (Verdict < Console.Screen.size() && Row(Verdict).find("kavu-console: screen_glyphs: ") != 0) Verdict++;
    EXPECT_LT(Verdict, Console.Screen.size()) << "no verdict under the probe";
    EXPECT_LE(Verdict, Probe + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenTest, ::testing::ValuesIn(Screens),
                         [](const ::testing::TestParamInfo<Screen> &Info) { return std::string(Info.param.Name); });

}  // namespace
