// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_SHELL_INTERFACE of the EFI Shell 1.0, which older shells install on the
// handle of each image they start instead of EFI_SHELL_PARAMETERS_PROTOCOL.
#pragma once
#include "../Uefi.h"

constexpr EFI_GUID EFI_SHELL_INTERFACE_GUID = {
    0x47c7b223, 0xc42a, 0x11d2, {0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Only the leading members are declared: RedirArgv, RedirArgc, StdIn, StdOut,
// StdErr, ArgInfo and EchoOn follow and are never read here.
typedef struct {
  EFI_HANDLE ImageHandle;
  void *Info;  // EFI_LOADED_IMAGE_PROTOCOL *
  CHAR16 **Argv;
  UINTN Argc;
} EFI_SHELL_INTERFACE;

static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, Argv) == 2 * sizeof(void *), "Argv");
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, Argc) == 3 * sizeof(void *), "Argc");
