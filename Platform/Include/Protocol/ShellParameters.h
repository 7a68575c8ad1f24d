// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_SHELL_PARAMETERS_PROTOCOL (UEFI Shell specification 2.2, section 2.3):
// installed by the shell on the handle of each image it starts.
#pragma once
#include "../Uefi.h"

constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

typedef struct {
  CHAR16 **Argv;
  UINTN Argc;
  void *StdIn;  // SHELL_FILE_HANDLE
  void *StdOut;
  void *StdErr;
} EFI_SHELL_PARAMETERS_PROTOCOL;

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 20, "32-bit");
#else
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40, "64-bit");
#endif
static_assert(__builtin_offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == sizeof(void *), "Argc");
