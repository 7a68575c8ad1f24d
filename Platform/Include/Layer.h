// SPDX-License-Identifier: BSD-2-Clause-Patent
// What code built on this layer takes from it, by the names it uses. The
// EDK II kit build has a Layer.h of its own (AppPkg/Include/Kit) with the
// same names over the kit's libraries; each holds only what differs.
#pragma once
#include "ImageEntry.h"
#include "Library.h"
#include "Protocol/DevicePath.h"
#include "Protocol/GraphicsOutput.h"
#include "Protocol/HiiFont.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/ShellInterface.h"
#include "Protocol/ShellParameters.h"
#include "Protocol/SimpleTextOutput.h"

// The string OutputString takes (IN only, so const here).
typedef const CHAR16 *CONSOLE_STRING;

// The application's own text is u"" literals, char16_t: here that is CHAR16.
template <typename T>
T *AsCHAR16(T *Text) {
  return Text;
}
