// SPDX-License-Identifier: BSD-2-Clause-Patent
// Part of the checker, KavuCheck.cpp: the recording console, a copy of the
// firmware's ConOut whose OutputString keeps each call of a run (its This,
// its string, the cursor column after it) in the run's Record, then forwards
// the call or answers the status the run chose.
#pragma once
#include "Layer.h"
#include "Memory.h"
#include "Print.h"

namespace {

constexpr UINTN MaxCalls = 8;
constexpr UINTN MaxChars = 64;  // longer strings are kept cut, with their full length

struct Call {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This;
  UINTN Length;           // of the whole string
  CHAR16 Text[MaxChars];  // its first Kept(Length) characters and a NUL
  INT32 Column;           // the firmware's Mode->CursorColumn right after the call
};

struct Record {
  EFI_STATUS Answer;      // what the recording console returns; success forwards
  EFI_STATUS LoadStatus;  // of LoadImage
  EFI_STATUS Status;      // of LoadImage, else of StartImage
  UINTN Count;            // calls made, also past MaxCalls
  Call Calls[MaxCalls];
  UINT8 TablesSame;                   // 1 if the run wrote nothing of the firmware's
  SIMPLE_TEXT_OUTPUT_MODE ModeAfter;  // the firmware console's, after the run
};

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Recorder;  // in gST->ConOut while the application runs
Record *Current;

UINTN Kept(UINTN Length) { return Length < MaxChars - 1 ? Length : MaxChars - 1; }

// A null string is recorded as an empty one and refused, never forwarded.
EFI_STATUS EFIAPI RecordingOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CONSOLE_STRING String) {
  if (Current->Count < MaxCalls) {
    Call &C = Current->Calls[Current->Count];
    C.This = This;
    C.Length = String != nullptr ? Length(String) : 0;
    CopyMem(C.Text, String, Kept(C.Length) * sizeof(CHAR16));
    C.Text[Kept(C.Length)] = 0;
  }
  UINTN Index = Current->Count++;
  EFI_STATUS Status = String == nullptr                ? EFI_INVALID_PARAMETER
                      : Current->Answer != EFI_SUCCESS ? Current->Answer
                                                       : Real->OutputString(Real, String);
  if (Index < MaxCalls && Real->Mode != nullptr) Current->Calls[Index].Column = Real->Mode->CursorColumn;
  return Status;
}

}  // namespace
