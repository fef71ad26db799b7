#ifndef AVI_RELABEL_AVI_PATCH_AVI_FILE_H
#define AVI_RELABEL_AVI_PATCH_AVI_FILE_H

#include "avi_patch/avi_codes.h"
#include "avi_patch/native_file.h"

/// One file named on the command line, open for reading and writing; closed when released.
class AviFile {
 public:
  AviFile() = default;
  ~AviFile() { close(); }
  AviFile(const AviFile&) = delete;
  AviFile& operator=(const AviFile&) = delete;

  /// Opens name, unchanged, as an existing regular file; a leased file is waited for unless
  /// stop_waiting is nonzero by then. Returns true when it is open.
  bool open(const NativeChar* name, const volatile std::sig_atomic_t& stop_waiting);

  /// Reads both codec codes and the bytes between them, in one read. Returns true when both
  /// codes are accepted, so that rewrite_codes is to follow; false with outcome set to
  /// NotDivX (also for a file too short to hold both) or to ChangeFailed when the read
  /// failed. Only on an open file.
  bool check_codes(PatchOutcome& outcome);

  /// Writes what check_codes read back with replacement_code over both codes, in one write
  /// call; when the system refuses it, writes the bytes as they were read back the same
  /// way. Returns Changed, or ChangeFailed when the write was refused. Only after
  /// check_codes returned true.
  PatchOutcome rewrite_codes();

  /// Releases the file, if one is held. Returns false when the system reported an error
  /// on releasing it, true otherwise (also when no file was held).
  bool close();

 private:
  NativeFile file_ = no_file;
  char stretch_[code_span_length] = {};  // as check_codes read it
};

#endif  // AVI_RELABEL_AVI_PATCH_AVI_FILE_H
