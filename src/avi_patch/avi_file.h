#ifndef AVI_RELABEL_AVI_PATCH_AVI_FILE_H
#define AVI_RELABEL_AVI_PATCH_AVI_FILE_H

#include "avi_patch/avi_codes.h"
#include "avi_patch/file_system.h"

/// What happened to one file named on the command line.
enum class PatchOutcome {
  Changed,      ///< both codes were accepted and both now read "XVID"
  NotDivX,      ///< a code was not accepted or not readable whole; the file is as it was
  OpenFailed,   ///< the name is not a regular file that could be opened for reading and writing
  ChangeFailed, ///< a read or the rewrite failed; the original bytes were put back as far as possible
};

/// What check_codes found.
enum class CodeCheck {
  DivX,         ///< both codes are accepted: open_for_rewrite and rewrite_codes may follow
  NotDivX,      ///< a code is not accepted, or the file is too short to hold both
  NotWritable,  ///< not DivX, and the user may not open the file for writing
  ReadFailed,   ///< the read failed, or a signal cut it short once an interruption had come
};

/// One file named on the command line, read through one descriptor and, only when it is to
/// be changed, written through a second one; both are closed when it is released.
class AviFile {
 public:
  /// An AviFile on the files of file_system, the system's own unless a test stands in.
  explicit AviFile(FileSystem& file_system = system_file_system()) : file_system_(file_system) {}
  ~AviFile() { close(); }
  AviFile(const AviFile&) = delete;
  AviFile& operator=(const AviFile&) = delete;

  /// Opens name, unchanged, for the check: an existing regular file that the user may read
  /// (and, when it is too short to hold both codes, write; such a file is not held open,
  /// it is simply not DivX). Waits for a leased file only while stop_waiting is zero; both
  /// name and stop_waiting must outlive the object. Returns true when the file may be
  /// checked.
  bool open(const NativeChar* name, const volatile std::sig_atomic_t& stop_waiting);

  /// Reads the code span in one read where the system gives it whole, and looks at both
  /// codes, the second only when the first is accepted; for a file that is not DivX, asks
  /// whether it could be opened for writing (a DivX file is, next). Returns what it found.
  /// Only after open returned true.
  CodeCheck check_codes();

  /// Opens the same file for writing too, waiting for a lease as open does. Returns true
  /// when it is open for writing; only after check_codes found DivX.
  bool open_for_rewrite();

  /// Checks the codes (check_codes) and, when both are accepted, opens the file for writing
  /// (open_for_rewrite). Returns true when rewrite_codes is to follow; otherwise outcome
  /// receives the file's outcome: NotDivX, OpenFailed when the user may not write it or
  /// the open for writing is refused, ChangeFailed when the read failed.
  bool ready_for_rewrite(PatchOutcome& outcome);

  /// Writes the code span back with replacement_code over both codes, in one write call
  /// where the system takes it whole; when the system refuses it, writes the span back as
  /// it was read, the same way. Returns Changed, or ChangeFailed when the write was
  /// refused or open_for_rewrite has not opened the file: nothing is written before. A
  /// write that a signal cuts short before any byte moved is made again; the caller holds
  /// the signals meanwhile (cli's patch_codes), so that none comes between the two codes.
  PatchOutcome rewrite_codes();

  /// Releases the file, if one is held. Returns false when the system reported an error
  /// on releasing it, true otherwise (also when no file was held).
  bool close();

  /// Releases the file as close does. Returns outcome, or ChangeFailed when outcome is
  /// Changed and the release failed: a share or a write-back cache may report only then
  /// that it could not carry the write out, and the codes can no longer be put back.
  PatchOutcome release(PatchOutcome outcome);

 private:
  // Writes the code span from bytes, in as many calls as the system needs. Returns true
  // when the system took all of it.
  bool write_span(const char* bytes);

  FileSystem& file_system_;
  const NativeChar* name_ = nullptr;
  const volatile std::sig_atomic_t* stop_waiting_ = nullptr;
  CheckedFile checked_;                 // open for the check, unless the file is too short
  NativeFile rewrite_file_ = no_file;   // open for writing, once check_codes found DivX
  bool divx_ = false;                   // whether check_codes found DivX
  char span_[code_span_length] = {};    // the code span as check_codes read it
};

#endif  // AVI_RELABEL_AVI_PATCH_AVI_FILE_H
