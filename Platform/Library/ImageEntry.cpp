// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the image entry point records (ImageEntry.h), apart from EfiMain, so
// that an image with its own entry point links without a main.
#include "ImageEntry.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
