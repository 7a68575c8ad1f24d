// The image entry point (UEFI specification 2.10, section 4.1): records the
// image handle and the tables, takes the shell's arguments and runs main.
#include "ImageEntry.h"

#include "Protocol/ShellInterface.h"
#include "Protocol/ShellParameters.h"
#include "Protocol/SimpleTextOutput.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;

namespace {

// GET_PROTOCOL takes no reference, so there is nothing to close afterwards.
void *GetProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  void *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &Guid, &Interface, Handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return Status == EFI_SUCCESS ? Interface : nullptr;
}

}  // namespace

const CHAR16 gNoShellMessage[] = u"Kavu: start this application from the UEFI Shell.\r\n";

// Inlined into EfiMain, so that the image pays no call for them.
__attribute__((always_inline)) void RecordTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
}

__attribute__((always_inline)) bool GetShellArguments(UINTN *Argc, CHAR16 ***Argv) {
  // The current shell first, then the EFI Shell 1.0 interface.
  if (auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(
          GetProtocol(gImageHandle, EFI_SHELL_PARAMETERS_PROTOCOL_GUID))) {
    *Argc = Parameters->Argc;
    *Argv = Parameters->Argv;
    return true;
  }
  if (auto *Shell = static_cast<EFI_SHELL_INTERFACE *>(GetProtocol(gImageHandle, EFI_SHELL_INTERFACE_GUID))) {
    *Argc = Shell->Argc;
    *Argv = Shell->Argv;
    return true;
  }
  return false;
}

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);

  UINTN Argc;
  CHAR16 **Argv;
  if (GetShellArguments(&Argc, &Argv)) {
    // main returns int; an int status keeps its sign in the wider EFI_STATUS.
    return static_cast<EFI_STATUS>(static_cast<INTN>(main(static_cast<int>(Argc), Argv)));
  }

  gST->ConOut->OutputString(gST->ConOut, gNoShellMessage);
  return EFI_UNSUPPORTED;
}
