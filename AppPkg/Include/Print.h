// SPDX-License-Identifier: BSD-2-Clause-Patent
// The printers of the checker and the console suite, on the console the
// image was started with: text, a number in hexadecimal, in decimal, and
// signed. Each image is one translation unit that includes this once.
#pragma once
#include "Layer.h"

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Real;  // the console the image was started with

void Print(const char16_t *S) { Real->OutputString(Real, AsCHAR16(S)); }

void PrintHex(UINTN Value) {
  // Filled one by one: an initialised array is a memcpy, which kit images lack.
  char16_t Text[2 + 2 * sizeof Value + 1];
  Text[0] = u'0';
  Text[1] = u'x';
  for (UINTN I = 0; I < 2 * sizeof Value; I++)
    Text[2 + I] = u"0123456789abcdef"[(Value >> (4 * (2 * sizeof Value - 1 - I))) & 15];
  Text[2 + 2 * sizeof Value] = 0;
  Print(Text);
}

void PrintNumber(UINTN Value);

void PrintSigned(INT32 Value) {
  if (Value < 0) Print(u"-");
  PrintNumber(Value < 0 ? 0 - static_cast<UINTN>(static_cast<INTN>(Value)) : static_cast<UINTN>(Value));
}

// Digits by subtracting powers of ten: no division, for which 32-bit ARM
// code built for size calls a runtime routine the image does not have.
void PrintNumber(UINTN Value) {
  constexpr UINTN Digits = sizeof(UINTN) == 4 ? 10 : 20;  // of the largest UINTN
  char16_t Text[Digits + 1];
  UINTN N = 0;
  for (UINTN Place = Digits; Place-- != 0;) {
    UINTN Power = 1;
    for (UINTN I = 0; I < Place; I++) Power *= 10;
    char16_t Digit = u'0';
    while (Value >= Power) {
      Value -= Power;
      Digit++;
    }
    if (N != 0 || Digit != u'0' || Place == 0) Text[N++] = Digit;
  }
  Text[N] = 0;
  Print(Text);
}

}  // namespace
