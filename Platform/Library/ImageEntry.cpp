// SPDX-License-Identifier: BSD-2-Clause-Patent
// The four globals an image's entry point records (ImageEntry.h).
#include "ImageEntry.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
