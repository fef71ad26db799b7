#include "avi_patch/avi_file.h"

bool AviFile::open(const NativeChar* name) {
  close();
  file_ = open_regular_file(name);
  return file_ != no_file;
}

PatchOutcome AviFile::patch_codes() {
  // The second code is only read once the first is accepted.
  FourCC handler;
  if (!read_code(handler_code_offset, handler) || !is_accepted_code(handler)) {
    return PatchOutcome::NotDivX;
  }
  FourCC compression;
  if (!read_code(compression_code_offset, compression) || !is_accepted_code(compression)) {
    return PatchOutcome::NotDivX;
  }

  // Both codes are written, or the old ones put back, before an interruption
  // can end the program. A failed write may still have changed part of its
  // field, so every field a write was tried on gets its original code back.
  PatchOutcome outcome = PatchOutcome::Changed;
  begin_rewrite();
  if (!write_code(handler_code_offset, replacement_code)) {
    write_code(handler_code_offset, handler);
    outcome = PatchOutcome::WriteFailed;
  } else if (!write_code(compression_code_offset, replacement_code)) {
    write_code(compression_code_offset, compression);
    write_code(handler_code_offset, handler);
    outcome = PatchOutcome::WriteFailed;
  }
  end_rewrite();
  return outcome;
}

bool AviFile::close() {
  if (file_ == no_file) return true;
  bool released = close_file(file_);
  file_ = no_file;
  return released;
}

bool AviFile::read_code(std::uint64_t offset, FourCC& code) {
  return read_at(file_, offset, code.data(), code.size()) == code.size();
}

bool AviFile::write_code(std::uint64_t offset, const FourCC& code) {
  return write_at(file_, offset, code.data(), code.size());
}
