// SPDX-License-Identifier: BSD-2-Clause-Patent
// A whole fake console for host tests: every function of
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL over a screen of cells, as the UEFI
// specification describes them (section 12.4), with the faults of public
// console bugs to switch on one by one.
#pragma once
#include <string>
#include <vector>

#include "Protocol/SimpleTextOutput.h"

// Faults seen in real consoles, each off by default.
struct ConsoleFaults {
  bool AttributeNotRecorded = false;  // SetAttribute leaves Mode->Attribute as it was
  bool VisibleNotRecorded = false;    // EnableCursor leaves Mode->CursorVisible as it was
  bool ClearLeavesCursor = false;     // ClearScreen does not home the cursor
  bool SetModeLoose = false;          // SetMode takes MaxMode (checks > not >=) and neither clears nor homes
  bool ColumnPerUtf8Byte = false;     // the cursor moves a column per byte of the character's UTF-8
  bool SizeOfSerialLine = false;      // QueryMode answers 80x25, the serial line's, for a larger screen
};

class FakeConsole {
 public:
  explicit FakeConsole(ConsoleFaults Faults = {});
  ~FakeConsole();
  FakeConsole(const FakeConsole &) = delete;
  FakeConsole &operator=(const FakeConsole &) = delete;

  ConsoleFaults Faults;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  // Modes 0 (80x25), 1 (unsupported: no size) and 2 (100x31), the current.
  struct Size {
    UINTN Columns, Rows;
  };
  std::vector<Size> Sizes = {{80, 25}, {0, 0}, {100, 31}};
  SIMPLE_TEXT_OUTPUT_MODE Mode{3, 2, 0x07, 0, 0, 1};

  struct Cell {
    CHAR16 Char;
    INT32 Attribute;
  };
  std::vector<std::vector<Cell>> Screen;  // rows of cells in the current mode
  std::u16string Written;                 // every string OutputString got, in order
  int Clears = 0;                         // times the screen was cleared

  // Whether the console draws C (the printable ASCII and Latin-1 characters
  // and those the UEFI specification lists: box drawing, blocks, shapes, arrows).
  static bool Draws(CHAR16 C);

 private:
  Size Current() const;
  void Clear();
  void NewLine();
  void Put(CHAR16 C);
  static FakeConsole &Self();
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                     UINTN *Rows);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
  INT32 Drawing;  // the attribute text is drawn in, which SetAttribute sets even where it records none
};
