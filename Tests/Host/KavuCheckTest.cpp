// SPDX-License-Identifier: BSD-2-Clause-Patent
// The checker against the fake firmware: LoadImage and StartImage of the fake
// start an application the test chooses (Kavu's main, or a faulty one); the
// checker's lines are read back from the fake console.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "FakeFirmware.h"
#include "Kavu.h"
#include "KavuCheck.h"
#include "KavuLines.h"
#include "Protocol/DevicePath.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/ShellParameters.h"

namespace {

// A table, laid out by hand.
// clang-format off
const std::vector<std::string> VerdictNames = {
    "device_path", "load",           "four_calls",     "strings",         "this_is_consoles",
    "line4_one_call_tagged", "status", "failing_four_calls", "failing_status", "tables_unchanged",
    "mode_unchanged", "cursor_column_0", "second_run_same"};
// clang-format on

// Kavu's lines as the console gets them, and without their line ends.
std::vector<std::u16string> ConsoleLines(bool Ended) {
  // Taking the length through a u16string leaves out the terminating NUL, so substr below cuts off
  // exactly the line end.
  const size_t EndLength = std::u16string(KavuLines::End).size();
  std::vector<std::u16string> Result;
  for (const char16_t *Line : KavuLines::Written) {
    const std::u16string Whole = Line;
    Result.push_back(Ended ? Whole : Whole.substr(0, Whole.size() - EndLength));
  }
  return Result;
}
// Built once and shared by the fake applications; the table of cases also reads Unended[0] to form
// its expected lines.
const std::vector<std::u16string> Written = ConsoleLines(true), Unended = ConsoleLines(false);

// Narrowed to ASCII, anything else a question mark: the checker's text as read here.
std::string Ascii(const std::u16string &Text) {
  std::string Result;
  // Each UTF-16 unit gives exactly one char, so lengths and positions are the same in the narrowed
  // text.
  for (CHAR16 C : Text) Result += C < 0x80 ? static_cast<char>(C) : '?';
  return Result;
}

// An application started by the fake StartImage: its Argc and Argv are the
// shell parameters the checker installed on its handle; Run counts from 1.
typedef EFI_STATUS (*Application)(UINTN Argc, CHAR16 **Argv, int Run);

// Looks up gST->ConOut at each call, so the text reaches whichever console the table names while
// the application runs.
void Write(const std::u16string &Line) { gST->ConOut->OutputString(gST->ConOut, Line.c_str()); }

EFI_STATUS Kavu(UINTN Argc, CHAR16 **Argv, int) {
  return static_cast<EFI_STATUS>(static_cast<INTN>(KavuMain(static_cast<int>(Argc), Argv)));
}
// CR LF still brings the cursor back to column 0, so the text checks fail for this one but
// cursor_column_0 does not.
EFI_STATUS EndsCrLf(UINTN, CHAR16 **, int) {
  for (const auto &Line : Unended) Write(Line + u"\r\n");
  return EFI_SUCCESS;
}
// Without a carriage return the fake's column keeps growing; after the first call it equals the
// length of the first line.
EFI_STATUS NoLineEnds(UINTN, CHAR16 **, int) {
  for (const auto &Line : Unended) Write(Line);
  return EFI_SUCCESS;
}
EFI_STATUS ThreeLines(UINTN, CHAR16 **, int) {
  for (int I = 0; I < 3; I++) Write(Written[I]);
  return EFI_SUCCESS;
}
// The null string is still a fourth call, so four_calls passes, and the strings verdict reports
// call 4 as empty.
EFI_STATUS NullString(UINTN, CHAR16 **, int) {
  for (int I = 0; I < 3; I++) Write(Written[I]);
  gST->ConOut->OutputString(gST->ConOut, nullptr);
  return EFI_SUCCESS;
}
// The text is right and the error comes back whatever the console answered, so both status and
// failing_status fail.
EFI_STATUS ReturnsAnError(UINTN, CHAR16 **, int) {
  for (const auto &Line : Written) Write(Line);
  return EFI_DEVICE_ERROR;
}
EFI_STATUS WritesTheSystemTable(UINTN, CHAR16 **, int) {
  for (const auto &Line : Written) Write(Line);
  gST->FirmwareRevision++;
  return EFI_SUCCESS;
}
EFI_STATUS SetsTheAttribute(UINTN, CHAR16 **, int) {
  for (const auto &Line : Written) Write(Line);
  // The fake starts with attribute 7, and 0x1F is 31 in decimal, which gives the expected "7
  // before, 31 after".
  gST->ConOut->Mode->Attribute = 0x1F;
  return EFI_SUCCESS;
}
// Only in the second forwarding run, to a negative value.
EFI_STATUS SetsTheModeSecondTime(UINTN, CHAR16 **, int Run) {
  for (const auto &Line : Written) Write(Line);
  // Runs are counted from 1 over the whole check, so the second forwarding run is the third start.
  // The negative value also tests that the mode is printed as signed.
  if (Run == 3) gST->ConOut->Mode->Mode = -1;
  return EFI_SUCCESS;
}
EFI_STATUS HidesTheCursor(UINTN, CHAR16 **, int) {
  for (const auto &Line : Written) Write(Line);
  gST->ConOut->Mode->CursorVisible = 0;
  return EFI_SUCCESS;
}
// Longer than the 63 characters a call keeps, the same each run.
EFI_STATUS LongStrings(UINTN, CHAR16 **, int) {
  // Each string is 70 equal letters and two line-end characters, 72 in all; the letter goes from a
  // to d, so the four calls differ.
  for (int I = 0; I < 4; I++) Write(std::u16string(70, static_cast<CHAR16>(u'a' + I)) + u"\n\r");
  return EFI_SUCCESS;
}
// Long strings that differ only in their length from one run to the next.
EFI_STATUS LongStringsGrow(UINTN, CHAR16 **, int Run) {
  // Run 1 writes 71 letters and run 3 writes 73. Their first 63 characters are the same, so only a
  // comparison of full lengths can tell the runs apart.
  for (int I = 0; I < 4; I++) Write(std::u16string(70 + Run, u'x') + u"\n\r");
  return EFI_SUCCESS;
}
EFI_STATUS OtherLinesSecondTime(UINTN, CHAR16 **, int Run) {
  // The third run still makes four calls, so only their contents differ from those of the first.
  for (const auto &Line : Written) Write(Run == 3 ? u"other\n\r" : Line);
  return EFI_SUCCESS;
}

class KavuCheckTest : public ::testing::Test {
 protected:
  FakeFirmware Firmware;
  // Only the addresses matter: two distinct objects give two distinct non-null handles.
  int DeviceStorage = 0, ChildStorage = 0;
  EFI_HANDLE Device = &DeviceStorage, Child = &ChildStorage;
  // One hardware node (type 1), four bytes, then the end node.
  UINT8 DevicePath[8] = {0x01, 0x01, 4, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};

  Application App = Kavu;
  EFI_STATUS LoadStatus = EFI_SUCCESS;
  int Runs = 0;
  std::vector<std::vector<UINT8>> LoadedPaths;  // each LoadImage's device path, as bytes
  std::vector<std::vector<std::u16string>> ChildArguments;
  std::vector<std::pair<size_t, size_t>> ChildCalls;  // the console calls made while a child ran

  // Boot services are plain function pointers without a context argument, so the static fakes
  // below reach the running test through this.
  static KavuCheckTest *Self;

  void SetUp() override {
    Self = this;
    // Sets up the chain the checker follows to its own location: the loaded image on ImageHandle
    // names Device, and Device carries the device path.
    Loaded.DeviceHandle = Device;
    Firmware.Install(EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);
    Firmware.Install(EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePath, Device);
    // Services not assigned here or by FakeFirmware stay null, so a checker that starts to use
    // another one needs a fake for it here.
    Firmware.BootServices.LoadImage = LoadImage;
    Firmware.BootServices.StartImage = StartImage;
    Firmware.BootServices.InstallProtocolInterface = InstallProtocolInterface;
    Firmware.BootServices.UninstallProtocolInterface = UninstallProtocolInterface;
    Firmware.BootServices.CalculateCrc32 = CalculateCrc32;
  }
  void TearDown() override { Self = nullptr; }

  static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE Parent, void *Path, void *, UINTN, EFI_HANDLE *Image) {
    EXPECT_EQ(Parent, Self->Firmware.ImageHandle);
    auto *Node = static_cast<UINT8 *>(Path);
    size_t Size = 0;
    while (Node[Size] != END_DEVICE_PATH_TYPE) Size += Node[Size + 2] | Node[Size + 3] << 8;
    // Size has stopped at the end node, whose 4 bytes are added. A 4-byte hardware node and a
    // 24-byte file node for \Kavu.efi with its NUL give Size 28, so 32 bytes are kept.
    Self->LoadedPaths.emplace_back(Node, Node + Size + 4);
    // The path is recorded before a refusal, so LoadedPaths counts attempts, not successes, and
    // *Image is left untouched on failure.
    if (Self->LoadStatus != EFI_SUCCESS) return Self->LoadStatus;
    *Image = Self->Child;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE Image, UINTN *, CHAR16 **) {
    EXPECT_EQ(Image, Self->Child);
    auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(
        Self->Firmware.Installed(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, Image));
    // Returns before the application runs, so Runs, ChildArguments and ChildCalls stay in step
    // with one another.
    if (Parameters == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<std::u16string> Arguments;
    // Copied into strings, so the tests can compare the arguments after the checker has taken its
    // protocol off the handle.
    for (UINTN I = 0; I < Parameters->Argc; I++) Arguments.push_back(Parameters->Argv[I]);
    Self->ChildArguments.push_back(Arguments);
    const size_t First = Self->Firmware.Calls.size();
    // Runs is raised before the call, so the application sees 1 on its first start.
    EFI_STATUS Status = Self->App(Parameters->Argc, Parameters->Argv, ++Self->Runs);
    // A half-open range: calls 2 to 5 are stored as (2, 6). A run whose output never reached the
    // fake console gives an empty range, which Lines then skips nothing for.
    Self->ChildCalls.emplace_back(First, Self->Firmware.Calls.size());
    return Status;
  }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Guid, EFI_INTERFACE_TYPE,
                                                    void *Interface) {
    // Install takes a null handle to mean ImageHandle, whereas StartImage looks for the parameters
    // on the child's handle, so *Handle has to be the child.
    Self->Firmware.Install(*Guid, Interface, *Handle);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, void *) {
    Self->Firmware.Uninstall(*Guid, Handle);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI CalculateCrc32(const void *Data, UINTN Size, UINT32 *Crc) {
    *Crc = Crc32(Data, Size);
    return EFI_SUCCESS;
  }

  // Enters through the checker's entry point with the fake's handle and table. It may be called
  // more than once in a test; Runs and the recorded calls then go on counting.
  EFI_STATUS Check() { return KavuCheckEntry(Firmware.ImageHandle, &Firmware.SystemTable); }

  // What the checker itself wrote, all but the calls made while a child
  // ran, cut at each CR LF.
  std::vector<std::string> Lines() const {
    std::string Text;
    for (size_t I = 0; I < Firmware.Calls.size(); I++) {
      bool Childs = false;
      for (const auto &Range : ChildCalls) Childs = Childs || (I >= Range.first && I < Range.second);
      if (Childs) continue;
      // Calls are joined before cutting, since the checker may build one line from several
      // OutputString calls.
      Text += Ascii(Firmware.Calls[I].String);
    }
    std::vector<std::string> Result;
    // End + 2 steps over the CR LF: in "ab\r\ncd\r\n" the first line is 0 to 2 and the next starts
    // at 4.
    for (size_t At = 0, End; At < Text.size(); At = End + 2) {
      End = Text.find("\r\n", At);
      EXPECT_NE(End, std::string::npos) << "a line without CR LF at its end: " << Text.substr(At);
      // Needed besides the expectation, which does not stop the loop: npos + 2 wraps round to 1,
      // and the text would be read again from there.
      if (End == std::string::npos) break;
      Result.push_back(Text.substr(At, End - At));
    }
    return Result;
  }

  // The file a LoadImage was given: its path's last node but the end node.
  static std::u16string FileOf(const std::vector<UINT8> &Path) {
    // Last trails At by one node, so it ends on the node before the end node. For a path of just
    // an end node it stays 0, and the type test below rejects it.
    size_t At = 0, Last = 0;
    while (Path[At] != END_DEVICE_PATH_TYPE) {
      Last = At;
      At += Path[At + 2] | Path[At + 3] << 8;
    }
    if (Path[Last] != MEDIA_DEVICE_PATH || Path[Last + 1] != MEDIA_FILEPATH_DP) return u"(no file node)";
    // The name starts after the 4-byte node header and is read up to its NUL, so the node must
    // hold one.
    return std::u16string(reinterpret_cast<const char16_t *>(&Path[Last + 4]));
  }
};
KavuCheckTest *KavuCheckTest::Self;

// Failing is the complete list: a verdict not named in it must read "ok". An empty Seen leaves the
// wording of failures unchecked.
struct CheckCase {
  const char *Name;
  Application App;
  EFI_STATUS LoadStatus;
  std::set<std::string> Failing;
  std::string Seen;  // a failing verdict's line, whole, where it matters
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const CheckCase &Case, std::ostream *Out) { *Out << Case.Name; }

class KavuCheckVerdicts : public KavuCheckTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(KavuCheckVerdicts, VerdictLinesInOrderThenSummaryAndStatus) {
  App = GetParam().App;
  LoadStatus = GetParam().LoadStatus;
  const EFI_STATUS Status = Check();

  const auto Got = Lines();
  // One line per verdict and one for the summary; a different count stops the test before the loop
  // indexes Got.
  ASSERT_EQ(Got.size(), VerdictNames.size() + 1) << ::testing::PrintToString(Got);
  size_t Failed = 0;
  for (size_t I = 0; I < VerdictNames.size(); I++) {
    const std::string Prefix = "kavu-check: " + VerdictNames[I] + ": ";
    if (GetParam().Failing.count(VerdictNames[I]) != 0) {
      Failed++;
      // rfind from position 0 can match only at the start, so this is a prefix test; the text
      // after FAIL is left to the next check and to Seen.
      EXPECT_EQ(Got[I].rfind(Prefix + "FAIL ", 0), 0u) << Got[I];
      EXPECT_GT(Got[I].size(), (Prefix + "FAIL ").size()) << "says nothing of what was seen: " << Got[I];
    } else {
      EXPECT_EQ(Got[I], Prefix + "ok");
    }
  }
  // Of the 13 verdicts, EndsCrLf fails 2 and must report "11 ok, 2 failed"; LoadRefused fails 9
  // and must report "4 ok, 9 failed".
  EXPECT_EQ(Got.back(), "kavu-check: summary: " + std::to_string(VerdictNames.size() - Failed) + " ok, " +
                            std::to_string(Failed) + " failed");
  EXPECT_EQ(Status, Failed == 0 ? EFI_SUCCESS : EFI_ABORTED);
  if (!GetParam().Seen.empty())
    EXPECT_NE(std::find(Got.begin(), Got.end(), GetParam().Seen), Got.end()) << ::testing::PrintToString(Got);
}

// A table, one case to a row or two.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Applications, KavuCheckVerdicts,
    ::testing::Values(
        CheckCase{"Kavu", Kavu, EFI_SUCCESS, {}, ""},
        CheckCase{"EndsCrLf", EndsCrLf, EFI_SUCCESS, {"strings", "line4_one_call_tagged"},
                  "kavu-check: strings: FAIL call 1 \"" + Ascii(Unended[0]) + "\\r\\n\""},
        CheckCase{"NoLineEnds", NoLineEnds, EFI_SUCCESS, {"strings", "line4_one_call_tagged", "cursor_column_0"},
                  "kavu-check: cursor_column_0: FAIL call 1 column " + std::to_string(Unended[0].size())},
        CheckCase{"ThreeLines", ThreeLines, EFI_SUCCESS,
                  {"four_calls", "strings", "this_is_consoles", "line4_one_call_tagged", "failing_four_calls",
                   "cursor_column_0"},
                  "kavu-check: four_calls: FAIL 3 calls, status 0x0000000000000000"},
        CheckCase{"NullString", NullString, EFI_SUCCESS, {"strings", "line4_one_call_tagged"},
                  "kavu-check: strings: FAIL call 4 \"\""},
        CheckCase{"ReturnsAnError", ReturnsAnError, EFI_SUCCESS, {"status", "failing_status"},
                  "kavu-check: status: FAIL 0x8000000000000007"},
        CheckCase{"WritesTheSystemTable", WritesTheSystemTable, EFI_SUCCESS, {"tables_unchanged"}, ""},
        CheckCase{"SetsTheAttribute", SetsTheAttribute, EFI_SUCCESS, {"mode_unchanged"},
                  "kavu-check: mode_unchanged: FAIL Attribute 7 before, 31 after the first run"},
        CheckCase{"SetsTheModeSecondTime", SetsTheModeSecondTime, EFI_SUCCESS, {"mode_unchanged"},
                  "kavu-check: mode_unchanged: FAIL Mode 2 before, -1 after the second run"},
        CheckCase{"HidesTheCursor", HidesTheCursor, EFI_SUCCESS, {"mode_unchanged"},
                  "kavu-check: mode_unchanged: FAIL CursorVisible 1 before, 0 after the first run"},
        CheckCase{"LongStrings", LongStrings, EFI_SUCCESS, {"strings", "line4_one_call_tagged"}, ""},
        CheckCase{"LongStringsGrow", LongStringsGrow, EFI_SUCCESS,
                  {"strings", "line4_one_call_tagged", "second_run_same"}, ""},
        CheckCase{"OtherLinesSecondTime", OtherLinesSecondTime, EFI_SUCCESS, {"second_run_same"},
                  "kavu-check: second_run_same: FAIL 4 calls in the second run"},
        CheckCase{"LoadRefused", Kavu, EFI_ACCESS_DENIED,
                  {"load", "four_calls", "strings", "this_is_consoles", "line4_one_call_tagged", "status",
                   "failing_four_calls", "failing_status", "cursor_column_0"},
                  "kavu-check: load: FAIL LoadImage 0x800000000000000f"}),
    [](const auto &Info) { return std::string(Info.param.Name); });
// clang-format on

TEST_F(KavuCheckTest, StartedByABootManagerRunsKavuOnItsOwnDeviceThreeTimes) {
  EXPECT_EQ(Check(), EFI_SUCCESS);
  // The image is loaded afresh for each of the three runs, with no shell parameters installed to
  // name another file.
  ASSERT_EQ(LoadedPaths.size(), 3u);
  for (const auto &Path : LoadedPaths) {
    // The checker's device path, then the file, then the end node.
    ASSERT_GT(Path.size(), 8u);
    // Compares just the hardware node's 4 bytes; the end node after it in DevicePath must have
    // given way to the file node.
    EXPECT_TRUE(std::equal(DevicePath, DevicePath + 4, Path.begin()));
    EXPECT_EQ(FileOf(Path), u"\\Kavu.efi");
  }
  ASSERT_EQ(ChildArguments.size(), 3u);
  EXPECT_EQ(ChildArguments[0][0], u"\\Kavu.efi");
}

TEST_F(KavuCheckTest, FromTheShellRunsTheImageItsArgumentNames) {
  CHAR16 Name[] = u"KavuCheck.efi", Path[] = u"\\tools\\Other.efi";
  CHAR16 *Argv[] = {Name, Path, nullptr};
  int In, Out, Err;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{Argv, 2, &In, &Out, &Err};
  Firmware.Install(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
  EXPECT_EQ(Check(), EFI_SUCCESS);
  ASSERT_EQ(LoadedPaths.size(), 3u);
  EXPECT_EQ(FileOf(LoadedPaths[0]), u"\\tools\\Other.efi");
  ASSERT_FALSE(ChildArguments.empty());
  EXPECT_EQ(ChildArguments[0][0], u"\\tools\\Other.efi");
  // Removed again after each run.
  EXPECT_EQ(Firmware.Installed(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, Child), nullptr);
}

TEST_F(KavuCheckTest, FromTheShellWithoutAnArgumentRunsKavu) {
  CHAR16 Name[] = u"KavuCheck.efi";
  CHAR16 *Argv[] = {Name, nullptr};
  // Argc 1 means the program name alone, so the checker has to fall back to its default file.
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{Argv, 1, nullptr, nullptr, nullptr};
  Firmware.Install(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
  EXPECT_EQ(Check(), EFI_SUCCESS);
  ASSERT_EQ(LoadedPaths.size(), 3u);
  EXPECT_EQ(FileOf(LoadedPaths[0]), u"\\Kavu.efi");
}

TEST_F(KavuCheckTest, AFailedVerdictIsAnErrorStatusFromTheShellAndFromABootManager) {
  App = ReturnsAnError;
  // No shell parameters are installed yet, so this is the boot manager's case; the second Check,
  // after Install, is the shell's.
  EXPECT_EQ(Check(), EFI_ABORTED);
  CHAR16 Name[] = u"KavuCheck.efi";
  CHAR16 *Argv[] = {Name, nullptr};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{Argv, 1, nullptr, nullptr, nullptr};
  Firmware.Install(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
  EXPECT_EQ(Check(), EFI_ABORTED);
  EXPECT_EQ(EFI_ABORTED, (UINTN{1} << 63) | 21);  // what the shell and boot managers see as an error
}

TEST_F(KavuCheckTest, WithoutItsDevicePathItSaysSoAndStillEndsWithTheSummary) {
  // The loaded image still names Device, so the lookup gets that far and fails only at the device
  // path.
  Firmware.Uninstall(EFI_DEVICE_PATH_PROTOCOL_GUID, Device);
  EXPECT_EQ(Check(), EFI_ABORTED);
  EXPECT_TRUE(LoadedPaths.empty());
  const auto Got = Lines();
  // The verdicts that depend on a path are neither printed nor counted, hence "0 ok, 1 failed"
  // rather than 13 results.
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[0].rfind("kavu-check: device_path: FAIL ", 0), 0u) << Got[0];
  EXPECT_EQ(Got[1], "kavu-check: summary: 0 ok, 1 failed");
}

TEST_F(KavuCheckTest, LeavesTheFirmwaresTablesAsTheyWere) {
  // Byte copies cover every member, including the ConOut pointer and the CRC, so anything the
  // checker swaps for its runs must be put back by the time it returns.
  const auto TableBefore = BytesOf(Firmware.SystemTable);
  const auto ConOutBefore = BytesOf(Firmware.ConOut);
  Check();
  EXPECT_EQ(BytesOf(Firmware.SystemTable), TableBefore);
  EXPECT_EQ(BytesOf(Firmware.ConOut), ConOutBefore);
  EXPECT_TRUE(Firmware.SystemTableCrcIsValid());
}

}  // namespace
