// SPDX-License-Identifier: BSD-2-Clause-Patent
// Writes four lines, each by another route through the console output
// interface, and leaves the firmware's system table and ConOut untouched.
#include "Kavu.h"

EFI_SYSTEM_TABLE Kavu;
EFI_SYSTEM_TABLE *const pKavu = &Kavu;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL myConOut;

namespace {

// Each line ends LF then CR, in that order.
const char16_t Line1[] = u"Test of gSt 1\n\r";
const char16_t Line2[] = u"Test of pKavu 2\n\r";
const char16_t Line3[] = u"Test of myConOut 3\n\r";
const char16_t Line4[] = u"Test of myConOut 4\n\r";

const char16_t Tag[] = u"TIRVO:";
constexpr UINTN TagLength = sizeof Tag / sizeof Tag[0] - 1;  // 6
constexpr UINTN BufferLength = 40;                           // tag, 33 characters, NUL
constexpr UINTN FirstPiece = BufferLength - 1 - TagLength;   // 33
constexpr UINTN LaterPiece = BufferLength - 1;               // 39

}  // namespace

// Statuses of the console calls are ignored: the sequence and the result are
// the same whatever the console answers.
int main(int Argc, CHAR16 **Argv) {
  (void)Argc;
  (void)Argv;

  CopyMem(&Kavu, gST, sizeof Kavu);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  ConOut->OutputString(ConOut, AsCHAR16(Line1));

  ConOut = pKavu->ConOut;  // copied before any change: still the firmware's
  ConOut->OutputString(ConOut, AsCHAR16(Line2));

  CopyMem(&myConOut, gST->ConOut, sizeof myConOut);
  pKavu->ConOut = &myConOut;

  myConOut.OutputString(gST->ConOut, AsCHAR16(Line3));  // still the firmware's function

  pKavu->ConOut->OutputString = MyOutputString;
  pKavu->ConOut->OutputString(gST->ConOut, AsCHAR16(Line4));

  return 0;
}

// The tag and the first 33 characters go in one call; anything longer
// follows in further calls of at most 39 characters, so every piece fits the
// 40-element buffer with its NUL. The first error stops the output and is
// returned; otherwise the first warning, if any.
EFI_STATUS EFIAPI MyOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CONSOLE_STRING String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;

  CHAR16 Buffer[BufferLength];
  CopyMem(Buffer, Tag, sizeof Tag);
  SetMem(Buffer + TagLength + 1, sizeof Buffer - sizeof Tag, 0);

  EFI_STATUS Result = EFI_SUCCESS;
  UINTN Room = FirstPiece;
  for (;;) {
    String += AppendString(Buffer, String, Room);
    // Looked up now: the firmware's function, never the one in myConOut.
    EFI_STATUS Status = gST->ConOut->OutputString(This, Buffer);
    if (EFI_ERROR(Status)) return Status;
    if (Result == EFI_SUCCESS) Result = Status;
    if (*String == 0) return Result;
    Buffer[0] = 0;
    Room = LaterPiece;
  }
}
