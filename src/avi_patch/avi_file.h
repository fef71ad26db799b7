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

  /// Opens name, unchanged, as an existing regular file. Returns true when it is open.
  bool open(const NativeChar* name);

  /// Reads both codec codes and, when both are accepted, rewrites both with
  /// replacement_code in one write. Returns Changed, NotDivX (also for a file too short to
  /// hold both), or ChangeFailed when the read or the write failed. Only on an open file.
  PatchOutcome patch_codes();

  /// Releases the file, if one is held. Returns false when the system reported an error
  /// on releasing it, true otherwise (also when no file was held).
  bool close();

 private:
  NativeFile file_ = no_file;
};

#endif  // AVI_RELABEL_AVI_PATCH_AVI_FILE_H
