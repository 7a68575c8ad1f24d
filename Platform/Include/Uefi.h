// SPDX-License-Identifier: BSD-2-Clause-Patent
// Core UEFI declarations: base types, status codes, the table header, the
// system table, boot services and runtime services. Written from the UEFI
// specification (2.10), sections 2.3, 4, 7 and 8, and Appendix D.
#pragma once

// Pointer-sized members follow the target: 4 bytes on IA32 and ARM, 8 on
// X64, AArch64 and RISC-V 64.
typedef __UINT8_TYPE__ UINT8;
typedef __UINT16_TYPE__ UINT16;
typedef __INT32_TYPE__ INT32;
typedef __UINT32_TYPE__ UINT32;
typedef __UINT64_TYPE__ UINT64;
typedef __INTPTR_TYPE__ INTN;
typedef __UINTPTR_TYPE__ UINTN;
typedef UINT8 BOOLEAN;  // firmware-written: 0 or 1, never a C++ bool
typedef char16_t CHAR16;
typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;

// The UEFI calling convention (section 2.3): cdecl on IA32, the Microsoft
// ABI on X64; the compiler's default elsewhere: AAPCS64 on AArch64, AAPCS
// on ARM, the LP64 standard convention on RISC-V.
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#elif defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

// Appendix D: errors have the top bit set; warnings are small positive values.
#define EFI_ERROR_BIT ((EFI_STATUS)1 << (sizeof(EFI_STATUS) * 8 - 1))
#define EFI_ERROR(Status) ((static_cast<EFI_STATUS>(Status) & EFI_ERROR_BIT) != 0)

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, CRC32) == 16, "CRC32");

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// OpenProtocol attributes (section 7.3).
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;

// A C enum in the UEFI specification, passed as a 32-bit value.
typedef UINT32 EFI_INTERFACE_TYPE;
constexpr EFI_INTERFACE_TYPE EFI_NATIVE_INTERFACE = 0;

// Every slot in its place, so that sizeof is the table's HeaderSize; the
// ones never called here are plain pointers.
typedef struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  void *RaiseTPL;
  void *RestoreTPL;
  // Memory
  void *AllocatePages;
  void *FreePages;
  void *GetMemoryMap;
  void *AllocatePool;
  EFI_STATUS(EFIAPI *FreePool)(void *Buffer);
  // Events and timers
  void *CreateEvent;
  void *SetTimer;
  void *WaitForEvent;
  void *SignalEvent;
  void *CloseEvent;
  void *CheckEvent;
  // Protocol handlers
  EFI_STATUS(EFIAPI *InstallProtocolInterface)
  (EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, void *Interface);
  void *ReinstallProtocolInterface;
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)
  (EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
  void *Reserved;
  void *RegisterProtocolNotify;
  void *LocateHandle;
  void *LocateDevicePath;
  void *InstallConfigurationTable;
  // Images
  EFI_STATUS(EFIAPI *LoadImage)
  (BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, void *DevicePath, void *SourceBuffer, UINTN SourceSize,
   EFI_HANDLE *ImageHandle);
  EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  void *Exit;
  void *UnloadImage;
  void *ExitBootServices;
  // Miscellaneous
  void *GetNextMonotonicCount;
  void *Stall;
  void *SetWatchdogTimer;
  // Driver support
  void *ConnectController;
  void *DisconnectController;
  // Open and close protocol
  EFI_STATUS(EFIAPI *OpenProtocol)
  (EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
   UINT32 Attributes);
  void *CloseProtocol;
  void *OpenProtocolInformation;
  // Library
  void *ProtocolsPerHandle;
  void *LocateHandleBuffer;
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
  void *InstallMultipleProtocolInterfaces;
  void *UninstallMultipleProtocolInterfaces;
  // 32-bit CRC
  EFI_STATUS(EFIAPI *CalculateCrc32)(const void *Data, UINTN DataSize, UINT32 *Crc32);
  // Miscellaneous
  void *CopyMem;
  void *SetMem;
  void *CreateEventEx;
} EFI_BOOT_SERVICES;

// Each slot is one pointer: the offsets below are 24 + 4 * index with 4-byte
// pointers (IA32, ARM) and 24 + 8 * index with 8-byte ones; 44 slots.
#if __SIZEOF_POINTER__ == 4
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 76, "32-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "32-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 112, "32-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152, "32-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184, "32-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196, "32-bit");
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "32-bit");
#else
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128, "64-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152, "64-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 200, "64-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280, "64-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344, "64-bit");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368, "64-bit");
static_assert(sizeof(EFI_BOOT_SERVICES) == 376, "64-bit");
#endif

// Section 8; no runtime call is made here: 14 slots after the header.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Time
  void *GetTime;
  void *SetTime;
  void *GetWakeupTime;
  void *SetWakeupTime;
  // Virtual memory
  void *SetVirtualAddressMap;
  void *ConvertPointer;
  // Variables
  void *GetVariable;
  void *GetNextVariableName;
  void *SetVariable;
  // Miscellaneous
  void *GetNextHighMonotonicCount;
  void *ResetSystem;
  // Capsules
  void *UpdateCapsule;
  void *QueryCapsuleCapabilities;
  // Variable information
  void *QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

#if __SIZEOF_POINTER__ == 4
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "32-bit");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64, "32-bit");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "32-bit");
#else
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72, "64-bit");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104, "64-bit");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136, "64-bit");
#endif

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  void *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  void *ConfigurationTable;
} EFI_SYSTEM_TABLE;

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "32-bit");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "32-bit");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "32-bit");
#else
// FirmwareRevision is padded to 8 bytes before ConsoleInHandle.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120, "64-bit");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 64, "64-bit");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96, "64-bit");
#endif

// The image entry point (section 4.1).
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
