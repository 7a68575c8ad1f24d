// What the image entry point records before it calls the application.
#pragma once
#include "Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Sets the four globals above from the entry point's arguments.
void RecordTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The arguments of the shell that started this image, from
// EFI_SHELL_PARAMETERS_PROTOCOL or else EFI_SHELL_INTERFACE on its handle;
// false if neither is there.
bool GetShellArguments(UINTN *Argc, CHAR16 ***Argv);

// The application's entry, called with the shell's arguments once gST is set.
// Its result becomes the image's EFI_STATUS.
int main(int Argc, CHAR16 **Argv);

// The line written when the image is started other than by a shell.
extern const CHAR16 gNoShellMessage[];

// The image's entry point, named to the linker.
extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
