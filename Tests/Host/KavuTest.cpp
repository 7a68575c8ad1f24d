// SPDX-License-Identifier: BSD-2-Clause-Patent
// The four-line sequence and the tagging OutputString against the fake firmware.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeFirmware.h"
#include "Kavu.h"
#include "KavuLines.h"

namespace {

// A std::u16string, so that it joins with the strings under test by + and has a size(). The piece
// lengths below count it as 6 characters.
const std::u16string Tag = KavuLines::Tag;

class KavuMainTest : public ::testing::Test {
 protected:
  FakeFirmware Firmware;
};

TEST_F(KavuMainTest, WritesFourLinesByTheirRoutesWithTheFirmwaresThis) {
  std::vector<OutputCall> Expected;
  // Each line must arrive with the firmware's own ConOut as This, whichever route it took; a call
  // that passed &myConOut on would not compare equal.
  for (const char16_t *Line : KavuLines::Written) Expected.push_back({&Firmware.ConOut, Line});
  // A second run in the same image must not see anything of the first.
  for (int Run = 1; Run <= 2; Run++) {
    // Without this the second run would be compared with the calls of both runs.
    Firmware.Calls.clear();
    EXPECT_EQ(KavuMain(0, nullptr), 0) << "run " << Run;
    EXPECT_EQ(Firmware.Calls, Expected) << "run " << Run;
  }
}

TEST_F(KavuMainTest, LeavesTheFirmwaresTablesAsTheyWere) {
  const auto TableBefore = BytesOf(Firmware.SystemTable);
  const auto ConOutBefore = BytesOf(Firmware.ConOut);
  // Checked before the run, since a checksum already wrong here would make the last check
  // meaningless.
  ASSERT_TRUE(Firmware.SystemTableCrcIsValid());

  KavuMain(0, nullptr);

  EXPECT_EQ(BytesOf(Firmware.SystemTable), TableBefore);
  EXPECT_EQ(BytesOf(Firmware.ConOut), ConOutBefore);
  EXPECT_TRUE(Firmware.SystemTableCrcIsValid());
}

TEST_F(KavuMainTest, CopiesDifferFromTheFirmwaresOnlyWhereRedirected) {
  KavuMain(0, nullptr);

  EXPECT_EQ(pKavu, &Kavu);
  EXPECT_EQ(Kavu.ConOut, &myConOut);
  // The expected copy is the firmware's table with one pointer replaced, so a byte that differs
  // anywhere else fails. The CRC32 stays the firmware's, not one computed anew for the changed
  // ConOut.
  EFI_SYSTEM_TABLE TableWithRedirect = Firmware.SystemTable;
  TableWithRedirect.ConOut = &myConOut;
  EXPECT_EQ(BytesOf(Kavu), BytesOf(TableWithRedirect));  // header and CRC32 included

  EXPECT_EQ(myConOut.OutputString, &MyOutputString);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOutWithTag = Firmware.ConOut;
  ConOutWithTag.OutputString = MyOutputString;
  EXPECT_EQ(BytesOf(myConOut), BytesOf(ConOutWithTag));  // Mode shared, not copied
}

TEST_F(KavuMainTest, AFailingConsoleStillGetsFourCallsAndTheRunSucceeds) {
  // Two errors and a warning. Were a failed line to end the run, fewer than four calls would be
  // recorded.
  for (EFI_STATUS Failure : {EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_WARN_UNKNOWN_GLYPH}) {
    Firmware.Calls.clear();
    Firmware.Answer = Failure;
    // A count of 3 with a null vector: reading any argument would go through null.
    EXPECT_EQ(KavuMain(3, nullptr), 0) << Failure;
    EXPECT_EQ(Firmware.Calls.size(), 4u) << Failure;
  }
}

TEST_F(KavuMainTest, IgnoresTheCommandLine) {
  CHAR16 Name[] = u"Kavu.efi", First[] = u"-x", Second[] = u"many words";
  CHAR16 *Argv[] = {Name, First, Second, nullptr};
  // The calls are copied before the clear, then compared with those of a run without arguments.
  KavuMain(3, Argv);
  const auto WithArguments = Firmware.Calls;
  Firmware.Calls.clear();
  KavuMain(0, nullptr);
  EXPECT_EQ(Firmware.Calls, WithArguments);
}

// CallersThis is a different object from the firmware's ConOut, so the interface passed on and the
// place the function was found can be checked separately.
class MyOutputStringTest : public ::testing::Test {
 protected:
  FakeFirmware Firmware;
  // Any interface the caller names; MyOutputString must pass it on unchanged
  // and must not call through it.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL CallersThis{};
  void SetUp() override { CallersThis.OutputString = CalledThroughThis; }

  // ADD_FAILURE records the failure without returning, which a function with a return value needs;
  // gtest's fatal assertions work only in void functions.
  static EFI_STATUS EFIAPI CalledThroughThis(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
    ADD_FAILURE() << "MyOutputString called the function found through This";
    return EFI_SUCCESS;
  }
  // Gives the recorded strings in call order and, on the way, checks This for every piece, so a
  // test that uses it need not.
  std::vector<std::u16string> Strings() const {
    std::vector<std::u16string> Result;
    for (const auto &Call : Firmware.Calls) {
      EXPECT_EQ(Call.This, &CallersThis);
      Result.push_back(Call.String);
    }
    return Result;
  }
};

// The alphabet repeats every 26 characters and full pieces hold 39, so a character lost or doubled
// at a boundary breaks the sequence: index 25 is Z, 26 is A again.
std::u16string Characters(size_t Count) {
  std::u16string Text;
  for (size_t I = 0; I < Count; I++) Text += static_cast<CHAR16>(u'A' + I % 26);
  return Text;
}

// The tag and up to 33 characters fill one 40-element buffer with its NUL;
// the rest follows in pieces of up to 39, untagged.
struct PieceCase {
  // Input characters without tag or NUL, while the first entry of PieceLengths includes the tag:
  // 20 gives 26.
  size_t Length;
  std::vector<size_t> PieceLengths;
};

class MyOutputStringPieces : public MyOutputStringTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(MyOutputStringPieces, WritesTheTagOnceThenEveryCharacterInPiecesThatFit) {
  const std::u16string Input = Characters(GetParam().Length);
  EXPECT_EQ(MyOutputString(&CallersThis, Input.c_str()), EFI_SUCCESS);

  const auto Got = Strings();
  std::vector<size_t> Lengths;
  std::u16string Joined;
  for (const auto &Piece : Got) {
    Lengths.push_back(Piece.size());
    Joined += Piece;
  }
  EXPECT_EQ(Lengths, GetParam().PieceLengths);
  EXPECT_EQ(Joined, Tag + Input);
  // Stops the test before Got[0] is read from an empty vector.
  ASSERT_FALSE(Got.empty());
  EXPECT_EQ(Got[0].substr(0, Tag.size()), Tag);
}

// The lengths sit on both sides of each boundary. 33 fills the first piece (6 + 33 = 39) and 34
// spills one character; 72 = 33 + 39 must not add an empty third piece; 160 = 33 + 3 * 39 + 10.
INSTANTIATE_TEST_SUITE_P(Lengths, MyOutputStringPieces,
                         ::testing::Values(PieceCase{0, {6}}, PieceCase{1, {7}}, PieceCase{20, {26}},
                                           PieceCase{32, {38}}, PieceCase{33, {39}}, PieceCase{34, {39, 1}},
                                           PieceCase{72, {39, 39}}, PieceCase{73, {39, 39, 1}},
                                           PieceCase{160, {39, 39, 39, 39, 10}}),
                         [](const auto &Info) { return "Chars" + std::to_string(Info.param.Length); });

TEST_F(MyOutputStringTest, WritesLineFourAsTagAndLineInOneCall) {
  EXPECT_EQ(MyOutputString(&CallersThis, KavuLines::Sent[3]), EFI_SUCCESS);
  EXPECT_EQ(Strings(), std::vector<std::u16string>{Tag + KavuLines::Sent[3]});
}

// Null differs from an empty string, which still writes the tag alone.
TEST_F(MyOutputStringTest, RefusesANullStringWithoutACall) {
  EXPECT_EQ(MyOutputString(&CallersThis, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Firmware.Calls.empty());
}

TEST_F(MyOutputStringTest, ForwardsToTheFunctionInGstAtTheTimeOfTheCall) {
  // Constructed after the fixture's Firmware, so a console pointer kept from earlier would send
  // the call to Firmware and fail the check that it got none.
  FakeFirmware Replacement;  // gST now designates another table and console
  EXPECT_EQ(MyOutputString(&CallersThis, u"x"), EFI_SUCCESS);
  EXPECT_TRUE(Firmware.Calls.empty());
  ASSERT_EQ(Replacement.Calls.size(), 1u);
  EXPECT_EQ(Replacement.Calls[0].This, &CallersThis);
}

// The console's answers, one per piece, against what MyOutputString returns.
struct StatusCase {
  const char *Name;
  // Used up in call order. An error ends the output, so in SecondFails the third answer is never
  // asked for and CallsMade is 2.
  std::vector<EFI_STATUS> Answers;
  EFI_STATUS Expected;
  size_t CallsMade;
};

class MyOutputStringStatus : public MyOutputStringTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(MyOutputStringStatus, ReportsTheConsolesFirstErrorElseItsFirstWarning) {
  Firmware.Answers = GetParam().Answers;
  // 77 characters make pieces of 39, 39 and 5, one for each answer.
  const std::u16string ThreePieces = Characters(33 + 39 + 5);
  EXPECT_EQ(MyOutputString(&CallersThis, ThreePieces.c_str()), GetParam().Expected);
  EXPECT_EQ(Firmware.Calls.size(), GetParam().CallsMade);
}

// An EFI warning is nonzero but lacks the high bit that marks an error, so output must go on after
// it and a later error replaces it as the result.
constexpr EFI_STATUS Warn = EFI_WARN_UNKNOWN_GLYPH;
constexpr EFI_STATUS Ok = EFI_SUCCESS;

// A table, one case to a row.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Answers, MyOutputStringStatus,
    ::testing::Values(StatusCase{"AllSucceed", {Ok, Ok, Ok}, Ok, 3},
                      StatusCase{"FirstFails", {EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, 1},
                      StatusCase{"SecondFails", {Ok, EFI_UNSUPPORTED, Ok}, EFI_UNSUPPORTED, 2},
                      StatusCase{"WarningThenSuccess", {Warn, Ok, Ok}, Warn, 3},
                      StatusCase{"LastWarns", {Ok, Ok, Warn}, Warn, 3},
                      StatusCase{"WarningThenError", {Warn, EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, 2}),
    [](const auto &Info) { return std::string(Info.param.Name); });
// clang-format on

}  // namespace
