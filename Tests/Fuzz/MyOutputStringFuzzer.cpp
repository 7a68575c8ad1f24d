// SPDX-License-Identifier: BSD-2-Clause-Patent
// libFuzzer target: any string through MyOutputString must reach the console
// whole, tag first, in pieces that fit its 40-element buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FakeFirmware.h"
#include "Kavu.h"
#include "KavuLines.h"

namespace {

constexpr size_t BufferLength = 40;  // MyOutputString's, in CHAR16s, its NUL included

void Require(bool Holds, const char *What) {
  if (!Holds) {
    std::fprintf(stderr, "MyOutputString: %s\n", What);
    std::abort();
  }
}

}  // namespace

// The input is UCS-2, little-endian, up to its first NUL or odd byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::u16string Input;
  for (size_t I = 0; I + 1 < Size; I += 2) {
    char16_t Character = static_cast<char16_t>(Data[I] | Data[I + 1] << 8);
    if (Character == 0) break;
    Input += Character;
  }

  const std::u16string Tag = KavuLines::Tag;
  const size_t FirstPiece = BufferLength - 1 - Tag.size();  // with the tag and the NUL
  FakeFirmware Firmware;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL CallersThis{};
  Require(MyOutputString(&CallersThis, Input.c_str()) == EFI_SUCCESS, "failed on a console that succeeds");

  Require(!Firmware.Calls.empty(), "made no call");
  Require(Firmware.Calls[0].String.compare(0, Tag.size(), Tag) == 0, "first call does not start with the tag");
  std::u16string Joined;
  for (const auto &Call : Firmware.Calls) {
    Require(Call.This == &CallersThis, "This not passed on unchanged");
    Require(Call.String.size() + 1 <= BufferLength, "a piece does not fit the buffer with its NUL");
    Require(&Call == &Firmware.Calls[0] || !Call.String.empty(), "an empty piece after the first");
    Joined += Call.String;
  }
  Require(Joined == Tag + Input, "the console did not get the tag and the whole string");
  Require(Input.size() > FirstPiece || Firmware.Calls.size() == 1, "a string for one piece took more calls");
  return 0;
}
