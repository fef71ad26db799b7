#include "avi_patch/avi_file.h"

#include <cstring>

namespace {

// The code that starts offset bytes into the code span.
FourCC code_at(const char* span, std::size_t offset) {
  FourCC code;
  std::memcpy(code.data(), span + offset, code.size());
  return code;
}

}  // namespace

bool AviFile::open(const NativeChar* name, const volatile std::sig_atomic_t& stop_waiting) {
  close();
  name_ = name;
  stop_waiting_ = &stop_waiting;
  return file_system_.open_for_check(name, handler_code_offset + code_span_length, stop_waiting,
                                     checked_) != CheckOpen::Refused;
}

CodeCheck AviFile::check_codes() {
  divx_ = false;
  if (checked_.file == no_file) return CodeCheck::NotDivX;  // too short to hold both codes
  std::size_t got = 0;
  while (got < sizeof span_) {
    std::ptrdiff_t n = file_system_.read_at(checked_.file, handler_code_offset + got,
                                            span_ + got, sizeof span_ - got);
    // A read that a signal cut short is tried again, unless an interruption has come:
    // a file that never answers (on a share, a FUSE file system) must not keep the
    // run from ending.
    if (n == call_interrupted && !*stop_waiting_) continue;
    if (n < 0) return CodeCheck::ReadFailed;  // not known whether it is DivX
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The second code counts only once the first is accepted.
  divx_ = got == sizeof span_ && is_accepted_code(code_at(span_, 0)) &&
          is_accepted_code(code_at(span_, compression_code_in_span));
  if (divx_) return CodeCheck::DivX;
  // A file that cannot be opened for writing is reported so, DivX or not.
  return file_system_.may_rewrite(name_, checked_) ? CodeCheck::NotDivX : CodeCheck::NotWritable;
}

bool AviFile::open_for_rewrite() {
  if (!divx_) return false;
  if (rewrite_file_ == no_file) {
    rewrite_file_ = file_system_.open_for_rewrite(name_, checked_, *stop_waiting_);
  }
  return rewrite_file_ != no_file;
}

bool AviFile::write_span(const char* bytes) {
  std::size_t done = 0;
  while (done < code_span_length) {
    std::ptrdiff_t n = file_system_.write_at(rewrite_file_, handler_code_offset + done,
                                             bytes + done, code_span_length - done);
    if (n == call_interrupted) continue;  // no byte moved: a rewrite, once begun, is finished
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool AviFile::ready_for_rewrite(PatchOutcome& outcome) {
  switch (check_codes()) {
    case CodeCheck::DivX: break;
    case CodeCheck::NotDivX: outcome = PatchOutcome::NotDivX; return false;
    case CodeCheck::NotWritable: outcome = PatchOutcome::OpenFailed; return false;
    case CodeCheck::ReadFailed: outcome = PatchOutcome::ChangeFailed; return false;
  }
  if (open_for_rewrite()) return true;
  outcome = PatchOutcome::OpenFailed;
  return false;
}

PatchOutcome AviFile::rewrite_codes() {
  if (!divx_ || rewrite_file_ == no_file) return PatchOutcome::ChangeFailed;
  // The whole span goes back in one write call, both codes replaced and the
  // bytes between them as they were read. A file system that takes the call
  // whole is never given one code changed and the other not (what reaches the
  // disk after a crash is the disk's own matter); one that takes only part of
  // it (a short write) gets the rest in a further call, and a crash in
  // between would leave the first part written.
  char after[code_span_length];
  std::memcpy(after, span_, sizeof after);
  std::memcpy(after, replacement_code.data(), replacement_code.size());
  std::memcpy(after + compression_code_in_span, replacement_code.data(), replacement_code.size());
  if (write_span(after)) return PatchOutcome::Changed;
  // A refused write may still have changed part of the span: the old bytes go
  // back over all of it, as far as the system takes them.
  write_span(span_);
  return PatchOutcome::ChangeFailed;
}

PatchOutcome AviFile::release(PatchOutcome outcome) {
  // Where nothing was written, the release reports nothing that matters.
  if (!close() && outcome == PatchOutcome::Changed) return PatchOutcome::ChangeFailed;
  return outcome;
}

bool AviFile::close() {
  bool released = true;
  // The descriptor that wrote first: a share or a write-back cache may report
  // only on its release that it could not carry the write out.
  if (rewrite_file_ != no_file) released = file_system_.close(rewrite_file_);
  if (checked_.file != no_file) released = file_system_.close(checked_.file) && released;
  rewrite_file_ = no_file;
  checked_ = CheckedFile();
  divx_ = false;
  return released;
}
