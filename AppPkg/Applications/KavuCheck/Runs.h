// SPDX-License-Identifier: BSD-2-Clause-Patent
// Part of the checker, KavuCheck.cpp: one run of the application, as the
// shell starts an image, under the recording console, and the records of
// the three runs the verdicts judge.
#pragma once
#include "Layer.h"
#include "Memory.h"
#include "Recorder.h"
#include "SystemTableCrc.h"

namespace {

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

// The runs: calls forwarded, calls failed, calls forwarded again; and what
// was known before them.
Record Forwarding, Failing, Again;
SIMPLE_TEXT_OUTPUT_MODE ModeBefore;
bool HasMode;                    // the firmware's console has a Mode record
EFI_DEVICE_PATH_PROTOCOL *Path;  // of the application, on the checker's device

}  // namespace
