// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FakeFirmware.h"

#include <cstdint>
#include <cstring>

namespace {

// Stands in for the firmware's tables. The constructor fills them, seals the system table with its
// CRC and points gST and gBS at them; the static service functions then find the object through
// Current, so one may live at a time. OutputString logs the call and picks its status from
// Answers, while OpenProtocol looks up what Install stored under a handle and GUID.
FakeFirmware *Current;

// The raw bytes of both parts have fixed lengths, so two different pairs cannot join into the same
// key.
std::string Key(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  return std::string(reinterpret_cast<const char *>(&Handle), sizeof Handle) +
         std::string(reinterpret_cast<const char *>(&Guid), sizeof Guid);
}

// Distinct non-zero values for the members nobody should touch, so that a
// copy that skips or moves one shows up in a byte comparison.
template <typename T>
T Marker(uintptr_t N) {
  return reinterpret_cast<T>(0x1000 + N * 0x10);
}

}  // namespace

UINT32 Crc32(const void *Data, size_t Size) {
  UINT32 Crc = 0xFFFFFFFF;
  for (const unsigned char *Byte = static_cast<const unsigned char *>(Data); Size-- != 0; Byte++) {
    Crc ^= *Byte;
    // 0 - (Crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in just for a set bit.
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
  }
  return ~Crc;
}

FakeFirmware::FakeFirmware() {
  // Zeroing first leaves the members not set below null and gives the tables definite bytes for
  // the CRC and for BytesOf.
  std::memset(&SystemTable, 0, sizeof SystemTable);
  std::memset(&BootServices, 0, sizeof BootServices);
  std::memset(&RuntimeServices, 0, sizeof RuntimeServices);
  ImageHandle = &ImageHandleStorage;

  ConOut = {Marker<EFI_TEXT_RESET>(1),         OutputString,
            Marker<EFI_TEXT_TEST_STRING>(2),   Marker<EFI_TEXT_QUERY_MODE>(3),
            Marker<EFI_TEXT_SET_MODE>(4),      Marker<EFI_TEXT_SET_ATTRIBUTE>(5),
            Marker<EFI_TEXT_CLEAR_SCREEN>(6),  Marker<EFI_TEXT_SET_CURSOR_POSITION>(7),
            Marker<EFI_TEXT_ENABLE_CURSOR>(8), &Mode};

  BootServices.Hdr = {0x56524553544f4f42ULL, 0x0002000A, sizeof BootServices, 0, 0};
  BootServices.OpenProtocol = OpenProtocol;
  RuntimeServices.Hdr = {0x56524553544e5552ULL, 0x0002000A, sizeof RuntimeServices, 0, 0};

  static CHAR16 Vendor[] = u"Fake firmware";
  SystemTable.Hdr = {0x5453595320494249ULL, 0x0002000A, sizeof SystemTable, 0, 0};
  SystemTable.FirmwareVendor = Vendor;
  SystemTable.FirmwareRevision = 0x00010000;
  SystemTable.ConsoleInHandle = Marker<EFI_HANDLE>(10);
  SystemTable.ConIn = Marker<void *>(11);
  SystemTable.ConsoleOutHandle = Marker<EFI_HANDLE>(12);
  SystemTable.ConOut = &ConOut;
  SystemTable.StandardErrorHandle = Marker<EFI_HANDLE>(13);
  SystemTable.StdErr = &ConOut;
  SystemTable.RuntimeServices = &RuntimeServices;
  SystemTable.BootServices = &BootServices;
  SystemTable.NumberOfTableEntries = 3;
  SystemTable.ConfigurationTable = Marker<void *>(14);
  // Must follow the last change to the table. The CRC32 field is still 0 here, which is why
  // SystemTableCrcIsValid zeroes it in its copy.
  SystemTable.Hdr.CRC32 = Crc32(&SystemTable, SystemTable.Hdr.HeaderSize);

  Current = this;
  gST = &SystemTable;
  gBS = &BootServices;
}

FakeFirmware::~FakeFirmware() {
  Current = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gImageHandle = nullptr;
}

void FakeFirmware::Install(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Handle) {
  // Installing again under the same handle and GUID replaces the interface. Uninstall and
  // Installed do not turn a null handle into ImageHandle.
  Protocols[Key(Handle != nullptr ? Handle : ImageHandle, Guid)] = Interface;
}

void FakeFirmware::Uninstall(const EFI_GUID &Guid, EFI_HANDLE Handle) { Protocols.erase(Key(Handle, Guid)); }

void *FakeFirmware::Installed(const EFI_GUID &Guid, EFI_HANDLE Handle) const {
  auto Found = Protocols.find(Key(Handle, Guid));
  return Found == Protocols.end() ? nullptr : Found->second;
}

bool FakeFirmware::SystemTableCrcIsValid() const {
  EFI_SYSTEM_TABLE Copy = SystemTable;
  Copy.Hdr.CRC32 = 0;
  return Crc32(&Copy, Copy.Hdr.HeaderSize) == SystemTable.Hdr.CRC32;
}

EFI_STATUS EFIAPI FakeFirmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  FakeFirmware &Self = *Current;
  size_t Index = Self.Calls.size();
  Self.Calls.push_back({This, String});
  for (const CHAR16 *C = String; *C != 0; C++) {
    if (*C == u'\r')
      Self.Mode.CursorColumn = 0;
    else if (*C == u'\n')
      Self.Mode.CursorRow++;
    else
      Self.Mode.CursorColumn++;
  }
  // Index was taken before the call was logged, so the first call gets Answers[0]; with two
  // Answers, the third call gets Answer.
  return Index < Self.Answers.size() ? Self.Answers[Index] : Self.Answer;
}

EFI_STATUS EFIAPI FakeFirmware::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE,
                                             EFI_HANDLE, UINT32 Attributes) {
  FakeFirmware &Self = *Current;
  if (Interface == nullptr || Attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL) return EFI_INVALID_PARAMETER;
  *Interface = Self.Installed(*Protocol, Handle);
  // A miss has already set *Interface to null, and an interface installed as null counts as a
  // miss.
  return *Interface != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
