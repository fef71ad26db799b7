#include "avi_patch/avi_file.h"

#include <cstring>

namespace {

// Where the compression code lies in the stretch that starts at the handler code.
constexpr std::size_t compression_code_in_stretch = compression_code_offset - handler_code_offset;

// The code that starts offset bytes into a stretch read from the file.
FourCC code_at(const char* stretch, std::size_t offset) {
  FourCC code;
  std::memcpy(code.data(), stretch + offset, code.size());
  return code;
}

}  // namespace

bool AviFile::open(const NativeChar* name, const volatile std::sig_atomic_t& stop_waiting) {
  close();
  file_ = open_regular_file(name, stop_waiting);
  return file_ != no_file;
}

bool AviFile::check_codes(PatchOutcome& outcome) {
  std::ptrdiff_t got = read_at(file_, handler_code_offset, stretch_, sizeof stretch_);
  outcome = PatchOutcome::NotDivX;
  if (got < 0) {
    outcome = PatchOutcome::ChangeFailed;  // not known whether it is DivX
    return false;
  }
  // The second code counts only once the first is accepted.
  return got == static_cast<std::ptrdiff_t>(sizeof stretch_) &&
         is_accepted_code(code_at(stretch_, 0)) &&
         is_accepted_code(code_at(stretch_, compression_code_in_stretch));
}

PatchOutcome AviFile::rewrite_codes() {
  // The whole stretch goes back in one write call, both codes replaced and the
  // bytes between them as they were read. A file system that takes the call
  // whole never holds one code changed and the other not; one that takes only
  // part of it (a short write) gets the rest in a further call, and a crash in
  // between would leave the first part written.
  char after[code_span_length];
  std::memcpy(after, stretch_, sizeof after);
  std::memcpy(after, replacement_code.data(), replacement_code.size());
  std::memcpy(after + compression_code_in_stretch, replacement_code.data(),
              replacement_code.size());
  if (write_at(file_, handler_code_offset, after, sizeof after)) return PatchOutcome::Changed;
  // A refused write may still have changed part of the stretch: the old bytes
  // go back over all of it, as far as the system takes them.
  write_at(file_, handler_code_offset, stretch_, sizeof stretch_);
  return PatchOutcome::ChangeFailed;
}

bool AviFile::close() {
  if (file_ == no_file) return true;
  bool released = close_file(file_);
  file_ = no_file;
  return released;
}
