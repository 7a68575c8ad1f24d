// SPDX-License-Identifier: BSD-2-Clause-Patent
// The console suite against a fake console: a console that does what the
// UEFI specification says passes every case and is left as it was found;
// each public console bug, replayed in the fake, fails exactly its own cases.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "FakeConsole.h"
#include "FakeFirmware.h"
#include "KavuConsole.h"
#include "Protocol/ShellParameters.h"

namespace {

// The suite's cases, in order: the host tests' own list.
// clang-format off
const std::vector<std::string> CaseNames = {
    "mode_record", "query_mode", "query_mode_past_max", "test_string_drawable", "test_string_undrawable",
    "output_advance", "output_cr", "output_lf", "output_bs", "output_nul", "output_wrap", "output_scroll",
    "output_unknown_glyph", "output_non_ascii", "box_drawing", "block_elements", "geometric_shapes", "arrows",
    "set_attribute", "set_attribute_undefined", "cursor_position", "cursor_position_wide",
    "cursor_position_outside", "enable_cursor", "clear_screen", "set_mode", "set_mode_invalid", "reset",
    "reset_extended", "tables_unchanged"};
// clang-format on

const std::string Prefix = "kavu-console: ";

std::string Ascii(const std::u16string &Text) {
  std::string Result;
  for (CHAR16 C : Text) Result += C < 0x80 ? static_cast<char>(C) : '?';
  return Result;
}

struct Verdict {
  std::string Name, Result;  // Result: "ok" or "FAIL what was seen"
};

// The suite's lines in what the console got: each starts at its prefix,
// which may follow a case's own text on the row, and ends CR LF.
std::vector<Verdict> Verdicts(const std::u16string &Written, std::string *Summary) {
  std::vector<Verdict> Found;
  std::string Text = Ascii(Written);
  for (size_t At = Text.find(Prefix); At != std::string::npos; At = Text.find(Prefix, At + 1)) {
    size_t End = Text.find("\r\n", At);
    std::string Line = Text.substr(At + Prefix.size(), End == std::string::npos ? End : End - At - Prefix.size());
    size_t Colon = Line.find(": ");
    if (Line.compare(0, 9, "summary: ") == 0)
      *Summary = Line.substr(9);
    else
      Found.push_back({Line.substr(0, Colon), Colon == std::string::npos ? "" : Line.substr(Colon + 2)});
  }
  return Found;
}

EFI_STATUS EFIAPI CalculateCrc32(const void *Data, UINTN Size, UINT32 *Crc) {
  *Crc = Crc32(Data, Size);
  return EFI_SUCCESS;
}

class KavuConsoleTest : public ::testing::Test {
 protected:
  FakeFirmware Firmware;

  // Console as gST->ConOut, the system table's CRC32 fixed.
  void Use(FakeConsole &Console) {
    Firmware.BootServices.CalculateCrc32 = CalculateCrc32;
    Firmware.SystemTable.ConOut = &Console.Protocol;
    Firmware.SystemTable.Hdr.CRC32 = 0;
    Firmware.SystemTable.Hdr.CRC32 = Crc32(&Firmware.SystemTable, Firmware.SystemTable.Hdr.HeaderSize);
  }

  // Runs the suite on Console (in use): the verdicts it printed, the
  // summary, and the status it returned.
  struct Run {
    std::vector<Verdict> Verdicts;
    std::string Summary;
    EFI_STATUS Status;
    std::set<std::string> Failed() const {
      std::set<std::string> Names;
      for (const auto &V : Verdicts)
        if (V.Result != "ok") Names.insert(V.Name);
      return Names;
    }
  };
  Run RunOn(FakeConsole &Console) {
    if (Firmware.SystemTable.ConOut != &Console.Protocol) Use(Console);
    Run R;
    R.Status = KavuConsoleEntry(Firmware.ImageHandle, &Firmware.SystemTable);
    R.Verdicts = Verdicts(Console.Written, &R.Summary);
    return R;
  }
};

std::vector<std::string> Names(const std::vector<Verdict> &Verdicts) {
  std::vector<std::string> Result;
  for (const auto &V : Verdicts) Result.push_back(V.Name);
  return Result;
}

TEST_F(KavuConsoleTest, ACorrectConsolePassesEveryCaseAndIsLeftAsFound) {
  FakeConsole Console;
  Console.Mode.CursorColumn = 7;  // where the shell left it, off the rows the cases write
  Console.Mode.CursorRow = 20;
  const SIMPLE_TEXT_OUTPUT_MODE Before = Console.Mode;
  Use(Console);
  const auto TableBefore = BytesOf(Firmware.SystemTable);
  const auto ConsoleBefore = BytesOf(Console.Protocol);
  Run R = RunOn(Console);
  EXPECT_EQ(Names(R.Verdicts), CaseNames);
  for (const auto &V : R.Verdicts) EXPECT_EQ(V.Result, "ok") << V.Name;
  EXPECT_EQ(R.Summary, std::to_string(CaseNames.size()) + " ok, 0 failed");
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(BytesOf(Firmware.SystemTable), TableBefore);
  EXPECT_EQ(BytesOf(Console.Protocol), ConsoleBefore);
  // Mode, attribute and visibility as before; the cursor where the summary left it.
  EXPECT_EQ(Console.Mode.Mode, Before.Mode);
  EXPECT_EQ(Console.Mode.Attribute, Before.Attribute);
  EXPECT_EQ(Console.Mode.CursorVisible, Before.CursorVisible);
  EXPECT_EQ(Console.Mode.CursorColumn, 0);
  EXPECT_EQ(Console.Mode.CursorRow, std::min<INT32>(Before.CursorRow + static_cast<INT32>(CaseNames.size()) + 1, 30));
}

// Each row a public bug replayed in the fake console, and the cases that
// must fail on it: exactly those.
struct Bug {
  const char *Name;
  bool ConsoleFaults::*Fault;
  std::set<std::string> Fails;
};

const Bug Bugs[] = {
    {"SetAttributeNotUpdatingModeAttribute", &ConsoleFaults::AttributeNotRecorded, {"set_attribute"}},
    {"EnableCursorNotUpdatingCursorVisible", &ConsoleFaults::VisibleNotRecorded, {"enable_cursor"}},
    {"ClearScreenNotHomingTheCursor", &ConsoleFaults::ClearLeavesCursor, {"clear_screen"}},
    {"SetModeCheckingTheModeWronglyAndNotClearing", &ConsoleFaults::SetModeLoose, {"set_mode", "set_mode_invalid"}},
    {"CursorColumnPerUtf8Byte",
     &ConsoleFaults::ColumnPerUtf8Byte,
     {"output_non_ascii", "box_drawing", "block_elements", "geometric_shapes", "arrows"}},
    {"SizeFromTheSerialLineNotTheScreen",
     &ConsoleFaults::SizeOfSerialLine,
     {"output_wrap", "output_scroll", "cursor_position_wide", "cursor_position_outside"}},
};

class KavuConsoleBugTest : public KavuConsoleTest, public ::testing::WithParamInterface<Bug> {};

TEST_P(KavuConsoleBugTest, FailsExactlyItsOwnCases) {
  ConsoleFaults Faults;
  Faults.*GetParam().Fault = true;
  FakeConsole Console(Faults);
  Run R = RunOn(Console);
  EXPECT_EQ(Names(R.Verdicts), CaseNames);
  EXPECT_EQ(R.Failed(), GetParam().Fails);
  for (const auto &V : R.Verdicts)
    if (V.Result != "ok") EXPECT_EQ(V.Result.compare(0, 5, "FAIL "), 0) << V.Name << ": " << V.Result;
  EXPECT_EQ(R.Summary, std::to_string(CaseNames.size() - GetParam().Fails.size()) + " ok, " +
                           std::to_string(GetParam().Fails.size()) + " failed");
  EXPECT_EQ(R.Status, EFI_ABORTED);
}

INSTANTIATE_TEST_SUITE_P(Bugs, KavuConsoleBugTest, ::testing::ValuesIn(Bugs),
                         [](const ::testing::TestParamInfo<Bug> &Info) { return std::string(Info.param.Name); });

// What a failing case prints: the call, what it saw and what it expected.
TEST_F(KavuConsoleTest, AFailingCaseSaysWhatItSaw) {
  ConsoleFaults Faults;
  Faults.ClearLeavesCursor = true;
  FakeConsole Console(Faults);
  Run R = RunOn(Console);
  for (const auto &V : R.Verdicts)
    if (V.Name == "clear_screen") EXPECT_EQ(V.Result, "FAIL ClearScreen from (3, 1): CursorColumn 3, expected 0");
}

// A console without a Mode record: every case says so, none reads through null.
TEST_F(KavuConsoleTest, NoModeRecordFailsEveryCase) {
  FakeConsole Console;
  Console.Protocol.Mode = nullptr;
  Run R = RunOn(Console);
  EXPECT_EQ(Names(R.Verdicts), CaseNames);
  for (const auto &V : R.Verdicts) EXPECT_EQ(V.Result, "FAIL ConOut has no Mode record") << V.Name;
  EXPECT_EQ(R.Status, EFI_ABORTED);
}

}  // namespace

namespace {

// With -cells, after the cases: each case's characters on a row of its own
// of a cleared screen, as section 12.4 has the calls draw them (written out
// here), the colours in their attributes, on a screen cleared in light grey
// on blue; the console then as it was, the summary under the rows.
TEST_F(KavuConsoleTest, CellsDrawEachCaseOnItsOwnRow) {
  FakeConsole Console;
  Console.Mode.CursorRow = 20;
  const SIMPLE_TEXT_OUTPUT_MODE Before = Console.Mode;
  CHAR16 Name[] = u"KavuConsole.efi", Cells[] = u"-cells";
  CHAR16 *Argv[] = {Name, Cells};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{Argv, 2, nullptr, nullptr, nullptr};
  Firmware.Install(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
  Run R = RunOn(Console);
  EXPECT_EQ(Names(R.Verdicts), CaseNames);
  EXPECT_EQ(R.Summary, std::to_string(CaseNames.size()) + " ok, 0 failed");
  auto Row = [&](size_t N) {
    std::u16string Text;
    for (const auto &Cell : Console.Screen[N]) Text += Cell.Char;
    return Text.substr(0, Text.find_last_not_of(u' ') + 1);
  };
  const std::u16string Drawn[] = {
      u"\u2500\u2502\u250c\u2510\u2514\u2518\u251c\u2524\u252c\u2534\u253c\u2550\u2551\u2552\u2553\u2554\u2555"
      u"\u2556\u2557\u2558\u2559\u255a\u255b\u255c\u255d\u255e\u255f\u2560\u2561\u2562\u2563\u2564\u2565\u2566"
      u"\u2567\u2568\u2569\u256a\u256b\u256c",
      u"\u2588\u2591",
      u"\u25b2\u25ba\u25bc\u25c4",
      u"\u2191\u2193\u2190\u2192",
      u"K\u00e4se \u00df\u00e9",
      u"Kavu",
      u"Xb",
      u"ab",
      u"  c",
      u"ac"};
  for (size_t N = 0; N < sizeof Drawn / sizeof Drawn[0]; N++) EXPECT_TRUE(Row(N) == Drawn[N]) << "row " << N;
  // 100 columns: the digits end the row, the rest wraps.
  EXPECT_TRUE(Row(10) == std::u16string(90, u' ') + u"0123456789");
  EXPECT_TRUE(Row(11) == u"ab");
  for (INT32 Foreground = 1; Foreground < 16; Foreground++) {
    EXPECT_EQ(Console.Screen[12][Foreground].Char, u'X');
    EXPECT_EQ(Console.Screen[12][Foreground].Attribute, Foreground) << Foreground;
  }
  for (INT32 Background = 0; Background < 9; Background++) {
    EXPECT_EQ(Console.Screen[13][Background].Char, u'X');
    EXPECT_EQ(Console.Screen[13][Background].Attribute, Background < 8 ? 0x0F | Background << 4 : 0x70);
  }
  // The unknown glyph skipped, as this console does (EFI_WARN_UNKNOWN_GLYPH).
  EXPECT_TRUE(Row(14) == u"ab");
  EXPECT_EQ(Console.Screen[14][0].Attribute, 0x07);
  // What the rows do not draw keeps ClearScreen's background, blue.
  for (size_t N : {14, 15, 20, 30}) EXPECT_EQ(Console.Screen[N][60].Attribute, 0x17) << "row " << N;
  EXPECT_EQ(Console.Screen[0][40].Attribute, 0x17);
  EXPECT_EQ(Row(16).substr(0, 23), u"kavu-console: summary: ");
  EXPECT_EQ(Console.Mode.Mode, Before.Mode);
  EXPECT_EQ(Console.Mode.Attribute, Before.Attribute);
  EXPECT_EQ(Console.Mode.CursorVisible, Before.CursorVisible);
}

}  // namespace
