// SPDX-License-Identifier: BSD-2-Clause-Patent
// The length of a NUL-terminated string and a comparison of bytes, beside
// the layer's CopyMem and SetMem: for the checker and the console suite.
#pragma once
#include "Layer.h"

namespace {

template <typename C>
UINTN Length(const C *S) {
  UINTN N = 0;
  while (S[N] != 0) N++;
  return N;
}

bool Same(const void *A, const void *B, UINTN Size) {
  const UINT8 *X = static_cast<const UINT8 *>(A), *Y = static_cast<const UINT8 *>(B);
  for (UINTN I = 0; I < Size; I++)
    if (X[I] != Y[I]) return false;
  return true;
}

}  // namespace
