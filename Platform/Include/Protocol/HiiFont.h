// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_HII_FONT_PROTOCOL (UEFI specification 2.10, section 34.1): GetGlyph,
// the firmware's own bitmap of a character, which the console suite
// compares the screen's cells with. The other three are not called here.
#pragma once
#include "GraphicsOutput.h"

constexpr EFI_GUID EFI_HII_FONT_PROTOCOL_GUID = {
    0xe9ca4775, 0x8657, 0x47fc, {0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24}};

// An image: a bitmap of Width x Height pixels, or a screen to draw on.
typedef struct {
  UINT16 Width;
  UINT16 Height;
  union {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Screen;
  } Image;
} EFI_IMAGE_OUTPUT;
static_assert(__builtin_offsetof(EFI_IMAGE_OUTPUT, Image) == sizeof(void *), "Image");

struct EFI_FONT_DISPLAY_INFO;  // null here: the system's default font and colours

typedef struct EFI_HII_FONT_PROTOCOL EFI_HII_FONT_PROTOCOL;

// With *Blt null on entry the firmware allocates the image and its bitmap
// (pool memory): the caller frees both.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_GLYPH)(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                              const EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt,
                                              UINTN *Baseline);

struct EFI_HII_FONT_PROTOCOL {
  void *StringToImage;
  void *StringIdToImage;
  EFI_HII_GET_GLYPH GetGlyph;
  void *GetFontInfo;
};
static_assert(__builtin_offsetof(EFI_HII_FONT_PROTOCOL, GetGlyph) == 2 * sizeof(void *), "GetGlyph");
static_assert(sizeof(EFI_HII_FONT_PROTOCOL) == 4 * sizeof(void *), "EFI_HII_FONT_PROTOCOL");
