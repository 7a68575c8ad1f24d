// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tables' declared sizes, as the fake firmware writes them in each
// HeaderSize: UEFI 2.10 gives boot services 44 function slots after the
// header and runtime services 14, each one pointer.
#include <gtest/gtest.h>

#include "FakeFirmware.h"

namespace {

TEST(Tables, HeaderSizeCoversEverySlot) {
  FakeFirmware Firmware;
  EXPECT_EQ(Firmware.BootServices.Hdr.HeaderSize, 24 + 44 * sizeof(void *));
  EXPECT_EQ(Firmware.RuntimeServices.Hdr.HeaderSize, 24 + 14 * sizeof(void *));
  // Eleven pointer-sized members and FirmwareRevision, padded to a pointer.
  EXPECT_EQ(Firmware.SystemTable.Hdr.HeaderSize, 24 + 12 * sizeof(void *));
}

TEST(Tables, SignaturesNameEachTable) {
  FakeFirmware Firmware;
  auto Text = [](UINT64 Signature) { return std::string(reinterpret_cast<const char *>(&Signature), 8); };
  EXPECT_EQ(Text(Firmware.SystemTable.Hdr.Signature), "IBI SYST");
  EXPECT_EQ(Text(Firmware.BootServices.Hdr.Signature), "BOOTSERV");
  EXPECT_EQ(Text(Firmware.RuntimeServices.Hdr.Signature), "RUNTSERV");
}

}  // namespace
