// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_GRAPHICS_OUTPUT_PROTOCOL (UEFI specification 2.10, section 12.9): the
// screen's modes and Blt, which the console suite reads its cells back with.
#pragma once
#include "../Uefi.h"

// Describes the firmware's screen interface to the compiler; nothing here runs. A caller finds the
// interface by this GUID, reads the current mode through Mode and its Info, and uses Blt to move
// rectangles of 4-byte pixels between the screen and a buffer. The firmware fills in or reads
// these structures, so their layout must match its own, and the assertions stop the build when a
// checked size or offset differs.
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

// Named ahead of its definition because the function types below take a pointer to it, while the
// structure itself holds those function types.
typedef struct EFI_GRAPHICS_OUTPUT_PROTOCOL EFI_GRAPHICS_OUTPUT_PROTOCOL;

typedef struct {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
} EFI_PIXEL_BITMASK;

// A C enum in the UEFI specification, passed as a 32-bit value.
typedef UINT32 EFI_GRAPHICS_PIXEL_FORMAT;

typedef struct {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The step from one frame buffer row to the next, in pixels. It can exceed HorizontalResolution,
  // so row addresses must be computed from this one.
  UINT32 PixelsPerScanLine;
} EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16, "PixelInformation");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "EFI_GRAPHICS_OUTPUT_MODE_INFORMATION");

typedef struct {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  UINT64 FrameBufferBase;  // EFI_PHYSICAL_ADDRESS
  UINTN FrameBufferSize;
} EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;

// Blue, green, red, reserved: one byte each, in that order.
typedef struct {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
} EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
// Blt counts Delta in bytes, so this size enters the sum: a buffer 80 pixels wide has a Delta of
// 320.
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4, "EFI_GRAPHICS_OUTPUT_BLT_PIXEL");

// EFI_GRAPHICS_OUTPUT_BLT_OPERATION, a C enum.
typedef UINT32 EFI_GRAPHICS_OUTPUT_BLT_OPERATION;
constexpr EFI_GRAPHICS_OUTPUT_BLT_OPERATION EfiBltVideoFill = 0;
// Reads the screen: the Source pair is then a screen position and the Destination pair a position
// in BltBuffer. EfiBltBufferToVideo swaps the two.
constexpr EFI_GRAPHICS_OUTPUT_BLT_OPERATION EfiBltVideoToBltBuffer = 1;
constexpr EFI_GRAPHICS_OUTPUT_BLT_OPERATION EfiBltBufferToVideo = 2;
constexpr EFI_GRAPHICS_OUTPUT_BLT_OPERATION EfiBltVideoToVideo = 3;

// On success Info points to a buffer the firmware allocated, which the caller releases with
// FreePool.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                    UINT32 ModeNumber, UINTN *SizeOfInfo,
                                                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                  UINT32 ModeNumber);
// Delta: the bytes of a row of BltBuffer, or 0 for Width pixels.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                             EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                                             UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                                             UINTN DestinationY, UINTN Width, UINTN Height,
                                                             UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

#if __SIZEOF_POINTER__ == 4
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16, "32-bit: UINT64 8-aligned");
// The members end at 28; 8-byte alignment of FrameBufferBase pads that to 32.
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32, "32-bit");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16, "32-bit");
#else
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24, "64-bit");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40, "64-bit");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32, "64-bit");
#endif
