// SPDX-License-Identifier: BSD-2-Clause-Patent
// libFuzzer target: any string through MyOutputString must reach the console
// whole, tag first, in pieces that fit its 40-element buffer.
#include <cstdio>
#include <cstdlib>

#include "FakeFirmware.h"
#include "Kavu.h"

namespace {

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

  FakeFirmware Firmware;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL CallersThis{};
  Require(MyOutputString(&CallersThis, Input.c_str()) == EFI_SUCCESS, "failed on a console that succeeds");

  Require(!Firmware.Calls.empty(), "made no call");
  Require(Firmware.Calls[0].String.compare(0, 6, u"TIRVO:") == 0, "first call does not start with the tag");
  std::u16string Joined;
  for (const auto &Call : Firmware.Calls) {
    Require(Call.This == &CallersThis, "This not passed on unchanged");
    Require(Call.String.size() + 1 <= 40, "a piece does not fit 40 elements with its NUL");
    Require(&Call == &Firmware.Calls[0] || !Call.String.empty(), "an empty piece after the first");
    Joined += Call.String;
  }
  Require(Joined == u"TIRVO:" + Input, "the console did not get the tag and the whole string");
  Require(Input.size() > 33 || Firmware.Calls.size() == 1, "up to 33 characters took more than one call");
  return 0;
}
