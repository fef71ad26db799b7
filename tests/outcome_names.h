#ifndef AVI_RELABEL_TESTS_OUTCOME_NAMES_H
#define AVI_RELABEL_TESTS_OUTCOME_NAMES_H

// The names of the outcomes, for the tests' messages: GoogleTest prints a
// PatchOutcome or a CodeCheck by its name (PrintTo), and so can a test without
// it.

#include <ostream>

#include "avi_patch/avi_file.h"

/// Returns the outcome's name as the code spells it.
inline const char* outcome_name(PatchOutcome outcome) {
  switch (outcome) {
    case PatchOutcome::Changed: return "Changed";
    case PatchOutcome::NotDivX: return "NotDivX";
    case PatchOutcome::OpenFailed: return "OpenFailed";
    case PatchOutcome::ChangeFailed: return "ChangeFailed";
  }
  return "no PatchOutcome";
}

/// Returns the check's name as the code spells it.
inline const char* check_name(CodeCheck check) {
  switch (check) {
    case CodeCheck::DivX: return "DivX";
    case CodeCheck::NotDivX: return "NotDivX";
    case CodeCheck::NotWritable: return "NotWritable";
    case CodeCheck::ReadFailed: return "ReadFailed";
  }
  return "no CodeCheck";
}

inline void PrintTo(PatchOutcome outcome, std::ostream* out) { *out << outcome_name(outcome); }
inline void PrintTo(CodeCheck check, std::ostream* out) { *out << check_name(check); }

#endif  // AVI_RELABEL_TESTS_OUTCOME_NAMES_H
