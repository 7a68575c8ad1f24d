// SPDX-License-Identifier: BSD-2-Clause-Patent
// The checker: runs Kavu.efi, as the shell would, under a recording console
// installed in gST->ConOut, and prints one verdict per check, each line
// "kavu-check: NAME: ok" or "kavu-check: NAME: FAIL what was seen":
//   KavuCheck.efi [PATH]     the image PATH on this image's device, \Kavu.efi by default
// Started without a shell (by a boot manager) it runs \Kavu.efi beside it.
// It returns EFI_SUCCESS when every verdict is ok, EFI_ABORTED otherwise.
#include "KavuCheck.h"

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

const char16_t *const ExpectedLines[] = {u"Test of gSt 1\n\r", u"Test of pKavu 2\n\r", u"Test of myConOut 3\n\r",
                                         u"TIRVO:Test of myConOut 4\n\r"};
const char16_t Tag[] = u"TIRVO:";

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Real;     // the console the checker was started with
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Recorder;  // in gST->ConOut while the application runs
Record *Current;
UINT8 PathBuffer[512];  // the application's device path

template <typename C>
UINTN Length(const C *S) {
  UINTN N = 0;
  while (S[N] != 0) N++;
  return N;
}

UINTN Kept(UINTN Length) { return Length < MaxChars - 1 ? Length : MaxChars - 1; }

bool Same(const void *A, const void *B, UINTN Size) {
  const UINT8 *X = static_cast<const UINT8 *>(A), *Y = static_cast<const UINT8 *>(B);
  for (UINTN I = 0; I < Size; I++)
    if (X[I] != Y[I]) return false;
  return true;
}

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

// CalculateCrc32 over HeaderSize bytes with the CRC32 field taken as zero.
UINT32 SystemTableCrc() {
  UINT8 Copy[256];
  UINT32 Size = gST->Hdr.HeaderSize < sizeof Copy ? gST->Hdr.HeaderSize : sizeof Copy;
  CopyMem(Copy, gST, Size);
  reinterpret_cast<EFI_TABLE_HEADER *>(Copy)->CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(Copy, Size, &Crc);
  return Crc;
}

void *GetProtocol(EFI_HANDLE Handle, EFI_GUID Guid) {
  void *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &Guid, &Interface, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return Status == EFI_SUCCESS ? Interface : nullptr;
}

// The checker's own device path with File appended: where LoadImage finds it.
EFI_DEVICE_PATH_PROTOCOL *PathOnOurDevice(const CHAR16 *File) {
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(GetProtocol(gImageHandle, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  if (Loaded == nullptr) return nullptr;
  auto *Node = static_cast<UINT8 *>(GetProtocol(Loaded->DeviceHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  if (Node == nullptr) return nullptr;
  UINTN Used = 0;
  UINTN FileBytes = (Length(File) + 1) * sizeof(CHAR16);
  while (Node[0] != END_DEVICE_PATH_TYPE) {
    UINTN NodeLength = Node[2] | Node[3] << 8;
    if (NodeLength < 4 || Used + NodeLength + 4 + FileBytes + 4 > sizeof PathBuffer) return nullptr;
    CopyMem(PathBuffer + Used, Node, NodeLength);
    Used += NodeLength;
    Node += NodeLength;
  }
  UINTN FileNode = 4 + FileBytes;
  const UINT8 FileHeader[4] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(FileNode), UINT8(FileNode >> 8)};
  CopyMem(PathBuffer + Used, FileHeader, 4);
  CopyMem(PathBuffer + Used + 4, File, FileBytes);
  const UINT8 End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  CopyMem(PathBuffer + Used + FileNode, End, 4);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathBuffer);
}

// One run of the application, as the shell starts an image: LoadImage, the
// shell parameters on its handle, StartImage, the parameters removed.
void Run(Record &R, EFI_DEVICE_PATH_PROTOCOL *Path, EFI_SHELL_PARAMETERS_PROTOCOL &Parameters) {
  EFI_SYSTEM_TABLE TableBefore, TableInstalled;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL RealBefore, RecorderBefore;
  CopyMem(&TableBefore, gST, sizeof TableBefore);
  CopyMem(&RealBefore, Real, sizeof RealBefore);

  // Whoever changes the system table fixes its CRC32 (UEFI 2.10, 4.2).
  CopyMem(&Recorder, Real, sizeof Recorder);
  Recorder.OutputString = RecordingOutputString;
  CopyMem(&RecorderBefore, &Recorder, sizeof Recorder);
  Current = &R;
  gST->ConOut = &Recorder;
  gST->Hdr.CRC32 = SystemTableCrc();
  CopyMem(&TableInstalled, gST, sizeof TableInstalled);

  EFI_HANDLE Image = nullptr;
  EFI_GUID ParametersGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
  R.LoadStatus = R.Status = gBS->LoadImage(0, gImageHandle, Path, nullptr, 0, &Image);
  if (R.Status == EFI_SUCCESS) {
    EFI_STATUS Installed = gBS->InstallProtocolInterface(&Image, &ParametersGuid, EFI_NATIVE_INTERFACE, &Parameters);
    R.Status = Installed == EFI_SUCCESS ? gBS->StartImage(Image, nullptr, nullptr) : Installed;
    if (Installed == EFI_SUCCESS) gBS->UninstallProtocolInterface(Image, &ParametersGuid, &Parameters);
  }

  // Compared before the checker restores anything, so that a write by the
  // application cannot be hidden by the restore.
  R.TablesSame = Same(gST, &TableInstalled, sizeof TableInstalled) && SystemTableCrc() == gST->Hdr.CRC32 &&
                 Same(Real, &RealBefore, sizeof RealBefore) && Same(&Recorder, &RecorderBefore, sizeof Recorder);
  gST->ConOut = Real;
  gST->Hdr.CRC32 = TableBefore.Hdr.CRC32;
  R.TablesSame = R.TablesSame && Same(gST, &TableBefore, sizeof TableBefore) && SystemTableCrc() == gST->Hdr.CRC32;
  if (Real->Mode != nullptr) CopyMem(&R.ModeAfter, Real->Mode, sizeof R.ModeAfter);
  Current = nullptr;
}

// --- Verdicts ----------------------------------------------------------------

void Print(const char16_t *S) { Real->OutputString(Real, AsCHAR16(S)); }

void PrintHex(UINTN Value) {
  // Filled one by one: an initialised array is a memcpy, which kit images lack.
  char16_t Text[2 + 2 * sizeof Value + 1];
  Text[0] = u'0';
  Text[1] = u'x';
  for (UINTN I = 0; I < 2 * sizeof Value; I++)
    Text[2 + I] = u"0123456789abcdef"[(Value >> (4 * (2 * sizeof Value - 1 - I))) & 15];
  Text[2 + 2 * sizeof Value] = 0;
  Print(Text);
}

void PrintNumber(UINTN Value);

void PrintSigned(INT32 Value) {
  if (Value < 0) Print(u"-");
  PrintNumber(Value < 0 ? 0 - static_cast<UINTN>(static_cast<INTN>(Value)) : static_cast<UINTN>(Value));
}

// Digits by subtracting powers of ten: no division, for which 32-bit ARM
// code built for size calls a runtime routine the image does not have.
void PrintNumber(UINTN Value) {
  constexpr UINTN Digits = sizeof(UINTN) == 4 ? 10 : 20;  // of the largest UINTN
  char16_t Text[Digits + 1];
  UINTN N = 0;
  for (UINTN Place = Digits; Place-- != 0;) {
    UINTN Power = 1;
    for (UINTN I = 0; I < Place; I++) Power *= 10;
    char16_t Digit = u'0';
    while (Value >= Power) {
      Value -= Power;
      Digit++;
    }
    if (N != 0 || Digit != u'0' || Place == 0) Text[N++] = Digit;
  }
  Text[N] = 0;
  Print(Text);
}

void PrintQuoted(const Call &C) {
  char16_t Text[2 * MaxChars + 3];
  UINTN N = 0;
  Text[N++] = u'"';
  for (const CHAR16 *S = C.Text; *S != 0; S++) {
    if (*S == u'\n' || *S == u'\r') {
      Text[N++] = u'\\';
      Text[N++] = *S == u'\n' ? u'n' : u'r';
    } else {
      Text[N++] = *S;
    }
  }
  Text[N++] = u'"';
  Text[N] = 0;
  Print(Text);
}

// A call holds only the first Kept(Length) characters of a long string: those
// and the whole length are compared.
bool LineMatches(const Call &C, const char16_t *Expected) {
  UINTN N = Length(Expected);
  return C.Length == N && Same(C.Text, Expected, Kept(N) * sizeof(CHAR16));
}

bool SameCall(const Call &A, const Call &B) {
  return A.This == B.This && A.Length == B.Length && Same(A.Text, B.Text, Kept(A.Length) * sizeof(CHAR16));
}

bool SameRecord(const Record &A, const Record &B) {
  if (A.Count != B.Count || A.Status != B.Status) return false;
  for (UINTN I = 0; I < A.Count && I < MaxCalls; I++)
    if (!SameCall(A.Calls[I], B.Calls[I])) return false;
  return true;
}

// The first of MaxMode, Mode, Attribute and CursorVisible that After has
// other than Before, or null; Was and Now get the two values.
const char16_t *ModeChange(const SIMPLE_TEXT_OUTPUT_MODE &Before, const SIMPLE_TEXT_OUTPUT_MODE &After, INT32 &Was,
                           INT32 &Now) {
  const struct {
    const char16_t *Name;
    INT32 Before, After;
  } Fields[] = {{u"MaxMode", Before.MaxMode, After.MaxMode},
                {u"Mode", Before.Mode, After.Mode},
                {u"Attribute", Before.Attribute, After.Attribute},
                {u"CursorVisible", Before.CursorVisible, After.CursorVisible}};
  for (const auto &Field : Fields) {
    if (Field.Before != Field.After) {
      Was = Field.Before;
      Now = Field.After;
      return Field.Name;
    }
  }
  return nullptr;
}

Record Forwarding, Failing, Again;
SIMPLE_TEXT_OUTPUT_MODE ModeBefore;
bool HasMode;                    // the firmware's console has a Mode record
EFI_DEVICE_PATH_PROTOCOL *Path;  // of the application, on the checker's device

// The first of the four calls of a run whose string is not Kavu's line.
UINTN FirstWrongString(const Record &R) {
  UINTN I = 0;
  while (I < 4 && I < R.Count && LineMatches(R.Calls[I], ExpectedLines[I])) I++;
  return I;
}

// The first call whose This is not the console the checker installed.
UINTN FirstOtherThis(const Record &R) {
  UINTN I = 0;
  while (I < R.Count && I < MaxCalls && R.Calls[I].This == &Recorder) I++;
  return I;
}

UINTN TaggedCalls(const Record &R) {
  UINTN Tagged = 0;
  for (UINTN I = 0; I < R.Count && I < MaxCalls; I++)
    if (Same(R.Calls[I].Text, Tag, 6 * sizeof(CHAR16))) Tagged++;
  return Tagged;
}

// The first call of the four after which the cursor was not in column 0.
UINTN FirstOffColumn0(const Record &R) {
  UINTN I = 0;
  while (I < 4 && I < R.Count && R.Calls[I].Column == 0) I++;
  return I;
}

// The firmware console's Mode as the first or else the second forwarding
// run left it, against before the runs: the field that changed, or null.
struct ModeSeen {
  const char16_t *Field;
  INT32 Was, Now;
  bool InSecond;
};
ModeSeen ModeAfterRuns() {
  ModeSeen Seen = {nullptr, 0, 0, false};
  if (!HasMode) return Seen;
  Seen.Field = ModeChange(ModeBefore, Forwarding.ModeAfter, Seen.Was, Seen.Now);
  if (Seen.Field == nullptr) {
    Seen.Field = ModeChange(ModeBefore, Again.ModeAfter, Seen.Was, Seen.Now);
    Seen.InSecond = Seen.Field != nullptr;
  }
  return Seen;
}

void PrintCallsAndStatus(const Record &R) {
  PrintNumber(R.Count);
  Print(u" calls, status ");
  PrintHex(R.Status);
}

// What each verdict must hold of the three runs (Forwarding, Failing, Again),
// and what it prints after "FAIL " when it does not: named functions, so that
// the table below is a constant in C++14 too (Debian's clang compiles the kit's
// .cpp files as C++14).
bool DevicePathHolds() { return Path != nullptr; }
void DevicePathSeen() { Print(u"cannot build a device path for the application"); }

bool LoadHolds() {
  return Forwarding.LoadStatus == EFI_SUCCESS && Failing.LoadStatus == EFI_SUCCESS && Again.LoadStatus == EFI_SUCCESS;
}
void LoadSeen() {
  Print(u"LoadImage ");
  PrintHex(Forwarding.LoadStatus);
}

bool FourCallsHolds() { return Forwarding.Count == 4; }
void FourCallsSeen() { PrintCallsAndStatus(Forwarding); }

bool StringsHolds() { return FirstWrongString(Forwarding) == 4; }
void StringsSeen() {
  UINTN Wrong = FirstWrongString(Forwarding);
  Print(u"call ");
  PrintNumber(Wrong + 1);
  if (Wrong < Forwarding.Count && Wrong < MaxCalls) {
    Print(u" ");
    PrintQuoted(Forwarding.Calls[Wrong]);
  } else {
    Print(u" missing");
  }
}

bool ThisIsConsolesHolds() { return Forwarding.Count == 4 && FirstOtherThis(Forwarding) == 4; }
void ThisIsConsolesSeen() {
  UINTN Other = FirstOtherThis(Forwarding);
  Print(u"call ");
  PrintNumber(Other + 1);
  Print(u" This ");
  if (Other < MaxCalls) PrintHex(reinterpret_cast<UINTN>(Forwarding.Calls[Other].This));
  Print(u", console ");
  PrintHex(reinterpret_cast<UINTN>(&Recorder));
}

bool Line4OneCallTaggedHolds() {
  return TaggedCalls(Forwarding) == 1 && Forwarding.Count == 4 && LineMatches(Forwarding.Calls[3], ExpectedLines[3]);
}
void Line4OneCallTaggedSeen() {
  PrintNumber(TaggedCalls(Forwarding));
  Print(u" tagged calls of ");
  PrintNumber(Forwarding.Count);
}

bool StatusHolds() { return Forwarding.Status == EFI_SUCCESS; }
void StatusSeen() { PrintHex(Forwarding.Status); }

bool FailingFourCallsHolds() { return Failing.Count == 4; }
void FailingFourCallsSeen() { PrintCallsAndStatus(Failing); }

bool FailingStatusHolds() { return Failing.Status == EFI_SUCCESS; }
void FailingStatusSeen() { PrintHex(Failing.Status); }

bool TablesUnchangedHolds() { return Forwarding.TablesSame && Failing.TablesSame && Again.TablesSame; }
void TablesUnchangedSeen() {
  Print(u"after the forwarding, failing and second runs: ");
  Print(Forwarding.TablesSame ? u"same" : u"changed");
  Print(Failing.TablesSame ? u", same" : u", changed");
  Print(Again.TablesSame ? u", same" : u", changed");
}

// The firmware's console state, read while its calls were forwarded.
bool ModeUnchangedHolds() { return HasMode && ModeAfterRuns().Field == nullptr; }
void ModeUnchangedSeen() {
  if (!HasMode) {
    Print(u"ConOut has no Mode record");
    return;
  }
  ModeSeen Seen = ModeAfterRuns();
  Print(Seen.Field);
  Print(u" ");
  PrintSigned(Seen.Was);
  Print(u" before, ");
  PrintSigned(Seen.Now);
  Print(Seen.InSecond ? u" after the second run" : u" after the first run");
}

bool CursorColumn0Holds() { return HasMode && FirstOffColumn0(Forwarding) == 4; }
void CursorColumn0Seen() {
  UINTN Off = FirstOffColumn0(Forwarding);
  if (!HasMode) {
    Print(u"ConOut has no Mode record");
  } else if (Off < Forwarding.Count) {
    Print(u"call ");
    PrintNumber(Off + 1);
    Print(u" column ");
    PrintSigned(Forwarding.Calls[Off].Column);
  } else {
    PrintNumber(Forwarding.Count);
    Print(u" calls forwarded");
  }
}

bool SecondRunSameHolds() { return SameRecord(Forwarding, Again); }
void SecondRunSameSeen() {
  PrintNumber(Again.Count);
  Print(u" calls in the second run");
}

// The verdicts, one row each, in the order they are printed: the name, what
// must hold, and what is printed after "FAIL " when it does not. The first,
// the device path, is judged before the runs, which need it. Tools/checks.py
// reads the names from this table: a new verdict is its two functions above,
// a row here and its test. constexpr: the table is in the image as it is,
// with no code run to fill it.
struct VerdictRow {
  const char16_t *Name;
  bool (*Holds)();
  void (*Seen)();
};
constexpr VerdictRow Verdicts[] = {
    {u"device_path", DevicePathHolds, DevicePathSeen},
    {u"load", LoadHolds, LoadSeen},
    {u"four_calls", FourCallsHolds, FourCallsSeen},
    {u"strings", StringsHolds, StringsSeen},
    {u"this_is_consoles", ThisIsConsolesHolds, ThisIsConsolesSeen},
    {u"line4_one_call_tagged", Line4OneCallTaggedHolds, Line4OneCallTaggedSeen},
    {u"status", StatusHolds, StatusSeen},
    {u"failing_four_calls", FailingFourCallsHolds, FailingFourCallsSeen},
    {u"failing_status", FailingStatusHolds, FailingStatusSeen},
    {u"tables_unchanged", TablesUnchangedHolds, TablesUnchangedSeen},
    {u"mode_unchanged", ModeUnchangedHolds, ModeUnchangedSeen},
    {u"cursor_column_0", CursorColumn0Holds, CursorColumn0Seen},
    {u"second_run_same", SecondRunSameHolds, SecondRunSameSeen},
};

UINTN Passed, Failed;

// Prints "kavu-check: NAME: ok" or "kavu-check: NAME: FAIL what was seen";
// returns whether it held.
bool Judge(const VerdictRow &Row) {
  bool Ok = Row.Holds();
  Print(u"kavu-check: ");
  Print(Row.Name);
  Print(Ok ? u": ok" : u": FAIL ");
  if (!Ok) Row.Seen();
  Print(u"\r\n");
  (Ok ? Passed : Failed)++;
  return Ok;
}

// The last line, also when the checks stop early; returns the failures.
UINTN Summary() {
  Print(u"kavu-check: summary: ");
  PrintNumber(Passed);
  Print(u" ok, ");
  PrintNumber(Failed);
  Print(u" failed\r\n");
  return Failed;
}

char16_t DefaultApplication[] = u"\\Kavu.efi";

// Returns the number of failed verdicts.
UINTN Check(CHAR16 *Application) {
  Passed = Failed = 0;
  SetMem(&Forwarding, sizeof Forwarding, 0);
  SetMem(&Failing, sizeof Failing, 0);
  SetMem(&Again, sizeof Again, 0);
  Real = gST->ConOut;
  HasMode = Real->Mode != nullptr;
  if (HasMode) CopyMem(&ModeBefore, Real->Mode, sizeof ModeBefore);
  Path = PathOnOurDevice(Application);
  auto *Own = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(ImageProtocol(EFI_SHELL_PARAMETERS_PROTOCOL_GUID));
  static char16_t Argument[] = u"kavu-check-argument";
  CHAR16 *ChildArgv[] = {Application, AsCHAR16(Argument), nullptr};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {ChildArgv, 2, Own ? Own->StdIn : nullptr, Own ? Own->StdOut : nullptr,
                                              Own ? Own->StdErr : nullptr};
  if (!Judge(Verdicts[0])) return Summary();

  Forwarding.Answer = EFI_SUCCESS;
  Run(Forwarding, Path, Parameters);
  Failing.Answer = EFI_DEVICE_ERROR;
  Run(Failing, Path, Parameters);
  Again.Answer = EFI_SUCCESS;
  Run(Again, Path, Parameters);

  for (UINTN I = 1; I < sizeof Verdicts / sizeof Verdicts[0]; I++) Judge(Verdicts[I]);
  return Summary();
}

}  // namespace

// The same status from the shell and from a boot manager: an error status is
// what both report as a failure.
extern "C" EFI_STATUS EFIAPI KavuCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(ImageHandle, SystemTable);
  UINTN Argc = 0;
  CHAR16 **Argv = nullptr;
  CHAR16 *Application = AsCHAR16(DefaultApplication);
  if (GetShellArguments(&Argc, &Argv) && Argc >= 2) Application = Argv[1];
  return Check(Application) == 0 ? EFI_SUCCESS : EFI_ABORTED;
}
