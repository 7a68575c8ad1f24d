// SPDX-License-Identifier: BSD-2-Clause-Patent
// The freestanding string and memory routines, as the image uses them.
#include <gtest/gtest.h>

#include <string>

#include "Library.h"

namespace {

// MaxCount limits the characters taken from Source, not the size of the buffer: "ab" and "xyz"
// with 2 give "abxy". Appended counts those characters without the NUL.
struct AppendCase {
  const char16_t *Destination;
  const char16_t *Source;
  UINTN MaxCount;
  const char16_t *Expected;
  UINTN Appended;
};

TEST(AppendString, AppendsAtMostMaxCountAndAlwaysEndsWithNul) {
  const AppendCase Cases[] = {
      {u"", u"", 5, u"", 0},           {u"ab", u"", 5, u"ab", 0},      {u"", u"xyz", 5, u"xyz", 3},
      {u"ab", u"xyz", 3, u"abxyz", 3}, {u"ab", u"xyz", 2, u"abxy", 2}, {u"ab", u"xyz", 0, u"ab", 0},
  };
  for (const auto &Case : Cases) {
    // The longest result, "abxyz" and its NUL, takes 6 of the 16 elements, so a marker always
    // follows it.
    CHAR16 Buffer[16];
    for (auto &Element : Buffer) Element = u'#';  // anything written past the NUL shows
    std::u16string Start = Case.Destination;
    std::copy(Start.begin(), Start.end() + 1, Buffer);  // includes the NUL

    EXPECT_EQ(AppendString(Buffer, Case.Source, Case.MaxCount), Case.Appended);
    std::u16string Expected = Case.Expected;
    // Building the string stops at the first NUL, so this checks the NUL's position along with the
    // text.
    EXPECT_EQ(std::u16string(Buffer), Expected);
    EXPECT_EQ(Buffer[Expected.size() + 1], u'#') << "wrote past the NUL";
  }
}

TEST(Memory, CopyAndFillTouchExactlyTheirRange) {
  UINT8 Source[6] = {1, 2, 3, 4, 5, 6};
  // The 9s at both ends are guards: a copy one byte too long or too early changes one.
  UINT8 Target[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(CopyMem(Target + 1, Source, 6), Target + 1);
  EXPECT_EQ(std::vector<UINT8>(Target, Target + 8), (std::vector<UINT8>{9, 1, 2, 3, 4, 5, 6, 9}));
  // The size comes before the value, the reverse of memset: three bytes set to 0.
  EXPECT_EQ(SetMem(Target + 2, 3, 0), Target + 2);
  EXPECT_EQ(std::vector<UINT8>(Target, Target + 8), (std::vector<UINT8>{9, 1, 0, 0, 0, 5, 6, 9}));
  // With size 0 nothing may be written; a single byte copied would turn the 9 into 1.
  CopyMem(Target, Source, 0);
  EXPECT_EQ(Target[0], 9);
}

}  // namespace
