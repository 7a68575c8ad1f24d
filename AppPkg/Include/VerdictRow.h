// SPDX-License-Identifier: BSD-2-Clause-Patent
// A verdict as a row of a table, and its line: "PREFIX NAME: ok" or
// "PREFIX NAME: FAIL what was seen", then "PREFIX summary: N ok, M failed".
// The checker (prefix "kavu-check: ") and the console suite ("kavu-console: ")
// print theirs so; the tools read both alike.
#pragma once
#include "Layer.h"
#include "Print.h"

namespace {

// The name, what must hold, and what is printed after "FAIL " when it does
// not: named functions, so that a table of rows is a constant in C++14 too
// (Debian's clang compiles the kit's .cpp files as C++14).
struct VerdictRow {
  const char16_t *Name;
  bool (*Holds)();
  void (*Seen)();
};

UINTN Passed, Failed;

// Prints the row's line; returns whether it held.
bool Judge(const char16_t *Prefix, const VerdictRow &Row) {
  bool Ok = Row.Holds();
  Print(Prefix);
  Print(Row.Name);
  Print(Ok ? u": ok" : u": FAIL ");
  if (!Ok) Row.Seen();
  Print(u"\r\n");
  (Ok ? Passed : Failed)++;
  return Ok;
}

// The last line, also when the verdicts stop early; returns the failures.
UINTN Summary(const char16_t *Prefix) {
  Print(Prefix);
  Print(u"summary: ");
  PrintNumber(Passed);
  Print(u" ok, ");
  PrintNumber(Failed);
  Print(u" failed\r\n");
  return Failed;
}

}  // namespace
