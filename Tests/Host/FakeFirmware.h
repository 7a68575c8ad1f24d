// SPDX-License-Identifier: BSD-2-Clause-Patent
// A small fake firmware for host tests: a system table whose ConOut records
// every OutputString call, moves its cursor as a console does and answers
// with statuses the test chooses, and boot services that know the protocols
// installed on each handle.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "ImageEntry.h"
#include "Protocol/SimpleTextOutput.h"

struct OutputCall {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This;
  std::u16string String;
  bool operator==(const OutputCall &Other) const { return This == Other.This && String == Other.String; }
};

class FakeFirmware {
 public:
  FakeFirmware();  // fills the tables, HeaderSize from their sizes, and points gST and gBS at them
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The statuses OutputString answers, one per call; after the last, Answer.
  std::vector<EFI_STATUS> Answers;
  EFI_STATUS Answer = EFI_SUCCESS;
  std::vector<OutputCall> Calls;

  // Interfaces OpenProtocol finds on a handle (ImageHandle if none), by GUID.
  void Install(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Handle = nullptr);
  void Uninstall(const EFI_GUID &Guid, EFI_HANDLE Handle);
  void *Installed(const EFI_GUID &Guid, EFI_HANDLE Handle) const;

  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut;
  // ConOut's: columns and rows count from 0; CR goes to column 0, LF one row
  // down, any other character one column on (no wrap).
  SIMPLE_TEXT_OUTPUT_MODE Mode{3, 2, 7, 0, 0, 1};

  // Whether the system table's CRC32 matches its HeaderSize bytes.
  bool SystemTableCrcIsValid() const;

 private:
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface,
                                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
  std::map<std::string, void *> Protocols;  // by handle and GUID
  int ImageHandleStorage = 0;
};

// CRC-32 of the UEFI specification (ISO 3309, as CalculateCrc32 computes it).
UINT32 Crc32(const void *Data, size_t Size);

// The bytes of a record, to compare tables before and after a run.
template <typename T>
std::vector<unsigned char> BytesOf(const T &Record) {
  auto *First = reinterpret_cast<const unsigned char *>(&Record);
  return {First, First + sizeof Record};
}
