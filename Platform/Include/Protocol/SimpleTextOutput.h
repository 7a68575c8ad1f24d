// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (UEFI specification 2.10, section 12.4).
#pragma once
#include "../Uefi.h"

typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// String is IN only; const does not change the ABI.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void *Reset;
  EFI_TEXT_STRING OutputString;
  void *TestString;
  void *QueryMode;
  void *SetMode;
  void *SetAttribute;
  void *ClearScreen;
  void *SetCursorPosition;
  void *EnableCursor;
  void *Mode;  // SIMPLE_TEXT_OUTPUT_MODE *, shared, never read here
};

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40, "32-bit");
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4, "32-bit");
#else
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80, "64-bit");
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8, "64-bit");
#endif
