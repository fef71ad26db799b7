#include "avi_patch/avi_file.h"

#include <cstring>

namespace {

// The code that starts offset bytes into a stretch read from the file.
FourCC code_at(const char* stretch, std::size_t offset) {
  FourCC code;
  std::memcpy(code.data(), stretch + offset, code.size());
  return code;
}

}  // namespace

bool AviFile::open(const NativeChar* name) {
  close();
  file_ = open_regular_file(name);
  return file_ != no_file;
}

PatchOutcome AviFile::patch_codes() {
  // Both codes and the bytes between them, in one read.
  char before[code_span_length];
  std::ptrdiff_t got = read_at(file_, handler_code_offset, before, sizeof before);
  if (got < 0) return PatchOutcome::ChangeFailed;  // not known whether it is DivX
  if (got < static_cast<std::ptrdiff_t>(sizeof before)) return PatchOutcome::NotDivX;
  // The second code counts only once the first is accepted.
  if (!is_accepted_code(code_at(before, 0)) ||
      !is_accepted_code(code_at(before, compression_code_offset - handler_code_offset))) {
    return PatchOutcome::NotDivX;
  }

  // The whole stretch goes back in one write, both codes replaced and the bytes
  // between them as they were read: no moment, not even a power cut or a
  // server gone between two writes, leaves one code changed and the other not.
  char after[code_span_length];
  std::memcpy(after, before, sizeof after);
  std::memcpy(after, replacement_code.data(), replacement_code.size());
  std::memcpy(after + (compression_code_offset - handler_code_offset), replacement_code.data(),
              replacement_code.size());

  // The write, or putting the old bytes back after a failed one (which may
  // still have changed part of the stretch), is done before a signal can end
  // the program.
  PatchOutcome outcome = PatchOutcome::Changed;
  begin_rewrite();
  if (!write_at(file_, handler_code_offset, after, sizeof after)) {
    write_at(file_, handler_code_offset, before, sizeof before);
    outcome = PatchOutcome::ChangeFailed;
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

