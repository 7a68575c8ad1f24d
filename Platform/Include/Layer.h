// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the application and its checker take from the layer they are built
// on, by the names they use. The EDK II kit build has a Layer.h of its own
// (AppPkg/Include) with the same names over the kit's libraries.
#pragma once
#include "ImageEntry.h"
#include "Library.h"
#include "Protocol/DevicePath.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/ShellParameters.h"
#include "Protocol/SimpleTextOutput.h"

// The string OutputString takes (IN only, so const here).
typedef const CHAR16 *CONSOLE_STRING;

// The application's own text is u"" literals, char16_t: here that is CHAR16.
template <typename T>
T *AsCHAR16(T *Text) {
  return Text;
}
