// SPDX-License-Identifier: BSD-2-Clause-Patent
// Kavu's image entry point: what it records, where it takes the arguments
// from, and what it does without a shell.
#include <gtest/gtest.h>

#include <iterator>

#include "FakeFirmware.h"
#include "Kavu.h"
#include "KavuLines.h"
#include "Protocol/ShellInterface.h"
#include "Protocol/ShellParameters.h"

// The entry point under test calls this in place of the application's main.
int EntryMain(int Argc, CHAR16 **Argv);

namespace {

// Argv is kept as a bare pointer, so a test can tell whether main got the very array a protocol
// holds, not just equal strings.
struct MainCall {
  int Argc;
  CHAR16 **Argv;
};
std::vector<MainCall> MainCalls;
// EntryMain is a plain function without access to the fixture, so the tests steer it through these
// globals; SetUp resets them for each test.
int MainResult;
bool MainRunsKavu;

CHAR16 Name[] = u"Kavu.efi", Word[] = u"word";
// The closing null is not counted: the protocol below gives Argc 2 for this array.
CHAR16 *ParametersArgv[] = {Name, Word, nullptr};
CHAR16 *InterfaceArgv[] = {Name, nullptr};

// What the four globals hold before the entry point runs: stale tables, as
// if left from elsewhere. The fake firmware set gST and gBS itself, so
// without these a missing assignment in the entry point went unseen.
EFI_STATUS EFIAPI StaleOpenProtocol(EFI_HANDLE, const EFI_GUID *, void **, EFI_HANDLE, EFI_HANDLE, UINT32) {
  ADD_FAILURE() << "OpenProtocol called through a gBS the entry point did not set";
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StaleOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
  ADD_FAILURE() << "OutputString called through a gST the entry point did not set";
  return EFI_DEVICE_ERROR;
}
// Static storage starts zeroed, so whatever MakeGlobalsStale does not fill in stays null.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL StaleConOut;
EFI_BOOT_SERVICES StaleBootServices;
EFI_RUNTIME_SERVICES StaleRuntimeServices;
EFI_SYSTEM_TABLE StaleTable;
int StaleHandle;

void MakeGlobalsStale() {
  StaleConOut.OutputString = StaleOutputString;
  StaleBootServices.OpenProtocol = StaleOpenProtocol;
  StaleTable.ConOut = &StaleConOut;
  StaleTable.BootServices = &StaleBootServices;
  StaleTable.RuntimeServices = &StaleRuntimeServices;
  gImageHandle = &StaleHandle;
  gST = &StaleTable;
  gBS = &StaleBootServices;
  gRT = &StaleRuntimeServices;
}

class ImageEntryTest : public ::testing::Test {
 protected:
  FakeFirmware Firmware;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{ParametersArgv, 2, nullptr, nullptr, nullptr};
  // Differs from Parameters in both count and array, so a test can see which protocol the
  // arguments came from.
  EFI_SHELL_INTERFACE Interface{nullptr, nullptr, InterfaceArgv, 1};

  void SetUp() override {
    MainCalls.clear();
    MainResult = 0;
    MainRunsKavu = false;
    // Firmware, a member, was built before SetUp and has pointed gST and gBS at its own tables;
    // this has to come later to replace them.
    MakeGlobalsStale();
  }
  // The fake's handle and table are passed as arguments while the globals still hold the stale
  // ones.
  EFI_STATUS Start() { return KavuEntry(Firmware.ImageHandle, &Firmware.SystemTable); }
};

TEST_F(ImageEntryTest, RecordsTheImageHandleAndTheTablesBeforeMain) {
  Firmware.Install(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
  Start();
  EXPECT_EQ(gImageHandle, Firmware.ImageHandle);
  EXPECT_EQ(gST, &Firmware.SystemTable);
  EXPECT_EQ(gBS, &Firmware.BootServices);
  EXPECT_EQ(gRT, &Firmware.RuntimeServices);
}

struct ShellCase {
  const char *Name;
  bool HasParameters;
  bool HasInterface;
  int ExpectedArgc;
  CHAR16 **ExpectedArgv;
};

class ImageEntryShells : public ImageEntryTest, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(ImageEntryShells, PassesTheShellsArgumentsToMain) {
  if (GetParam().HasParameters) Firmware.Install(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
  if (GetParam().HasInterface) Firmware.Install(EFI_SHELL_INTERFACE_GUID, &Interface);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  // Stops the test when main was not called, before MainCalls[0] is read from an empty vector.
  ASSERT_EQ(MainCalls.size(), 1u);
  EXPECT_EQ(MainCalls[0].Argc, GetParam().ExpectedArgc);
  EXPECT_EQ(MainCalls[0].Argv, GetParam().ExpectedArgv);
  // With a shell present the entry point must print nothing of its own; EntryMain writes nothing
  // here because MainRunsKavu is false.
  EXPECT_TRUE(Firmware.Calls.empty());
}

// In the last case both protocols are installed, and Argc 2 rather than 1 shows that the
// parameters protocol won.
INSTANTIATE_TEST_SUITE_P(Protocols, ImageEntryShells,
                         ::testing::Values(ShellCase{"ShellParameters", true, false, 2, ParametersArgv},
                                           ShellCase{"OlderShellInterface", false, true, 1, InterfaceArgv},
                                           ShellCase{"BothPreferParameters", true, true, 2, ParametersArgv}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ImageEntryTest, WithoutAShellSaysSoAndReturnsUnsupported) {
  EXPECT_EQ(Start(), EFI_UNSUPPORTED);
  EXPECT_TRUE(MainCalls.empty());
  ASSERT_EQ(Firmware.Calls.size(), 1u);
  EXPECT_EQ(Firmware.Calls[0].This, &Firmware.ConOut);
  EXPECT_EQ(Firmware.Calls[0].String, u"Kavu: start this application from the UEFI Shell.\r\n");
}

TEST_F(ImageEntryTest, ReturnsMainsResultAsTheImageStatus) {
  Firmware.Install(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
  // The cast through INTN extends the sign: -1 is expected as a status with all bits set, not as
  // 0x00000000FFFFFFFF.
  for (int Result : {0, 5, -1}) {
    MainResult = Result;
    EXPECT_EQ(Start(), static_cast<EFI_STATUS>(static_cast<INTN>(Result))) << Result;
  }
}

TEST_F(ImageEntryTest, StartedFromTheShellTheApplicationWritesItsLinesAndSucceeds) {
  Firmware.Install(EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
  // EntryMain now hands over to KavuMain, so the lines recorded in Firmware.Calls come from the
  // application itself.
  MainRunsKavu = true;
  EXPECT_EQ(Start(), EFI_SUCCESS);
  // The sizes must agree before the loop indexes both sequences with the same I.
  ASSERT_EQ(Firmware.Calls.size(), std::size(KavuLines::Written));
  for (size_t I = 0; I < Firmware.Calls.size(); I++) EXPECT_EQ(Firmware.Calls[I].String, KavuLines::Written[I]) << I;
}

}  // namespace

// Defined outside the unnamed namespace because it must have external linkage to match the
// declaration at the top, which the entry point links to.
int EntryMain(int Argc, CHAR16 **Argv) {
  MainCalls.push_back({Argc, Argv});
  return MainRunsKavu ? KavuMain(Argc, Argv) : MainResult;
}
