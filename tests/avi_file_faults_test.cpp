// AviFile against a file system in memory whose faults each case chooses: short
// writes, a refused rest, EIO, ENOSPC, a read cut short, a failing close. The
// same cases run in the Linux build and, under Wine, in the Windows build, in
// process and at once; the FUSE file system of the full tests shows the same
// faults through the kernel.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "avi_patch/avi_file.h"
#include "outcome_names.h"

namespace {

// One file in memory, and the faults its calls meet.
class FakeFileSystem final : public FileSystem {
 public:
  std::string content;
  bool may_rewrite_file = true;   // whether may_rewrite and open_for_rewrite succeed
  int interrupted_reads = 0;      // how many reads a signal cuts short first
  bool read_fails = false;        // every read reports an error (EIO)
  std::size_t write_limit = 0;    // the most bytes one write call takes (0: all)
  int refused_write_call = 0;     // the write call (counted from 1) that is refused (ENOSPC)
  bool close_fails = false;       // the close of the file opened for writing fails

  int reads = 0;
  int writes = 0;
  int open_files = 0;
  int rewrite_opens = 0;  // opens for writing that succeeded

  CheckOpen open_for_check(const NativeChar*, std::uint64_t least_size,
                           const volatile std::sig_atomic_t&, CheckedFile& checked) override {
    if (content.size() < least_size) return may_rewrite_file ? CheckOpen::TooShort : CheckOpen::Refused;
    checked.file = check_file;
    ++open_files;
    return CheckOpen::Opened;
  }

  bool may_rewrite(const NativeChar*, const CheckedFile& checked) override {
    return may_rewrite_file && checked.file == check_file;
  }

  NativeFile open_for_rewrite(const NativeChar*, const CheckedFile& checked,
                              const volatile std::sig_atomic_t&) override {
    if (!may_rewrite_file || checked.file != check_file) return no_file;
    ++open_files;
    ++rewrite_opens;
    return rewrite_file;
  }

  std::ptrdiff_t read_at(NativeFile file, std::uint64_t offset, char* buffer,
                         std::size_t size) override {
    ++reads;
    if (file != check_file) return -1;
    if (interrupted_reads > 0) {
      --interrupted_reads;
      return call_interrupted;
    }
    if (read_fails) return -1;
    if (offset >= content.size()) return 0;
    std::size_t n = std::min<std::size_t>(size, content.size() - offset);
    std::memcpy(buffer, content.data() + offset, n);
    return static_cast<std::ptrdiff_t>(n);
  }

  std::ptrdiff_t write_at(NativeFile file, std::uint64_t offset, const char* bytes,
                          std::size_t size) override {
    ++writes;
    if (file != rewrite_file || writes == refused_write_call) return -1;
    if (write_limit != 0 && size > write_limit) size = write_limit;
    content.replace(offset, size, bytes, size);
    return static_cast<std::ptrdiff_t>(size);
  }

  bool close(NativeFile file) override {
    --open_files;
    return !(close_fails && file == rewrite_file);
  }

 private:
  static constexpr NativeFile check_file = 3;
  static constexpr NativeFile rewrite_file = 4;
};

// A file of length bytes with handler at offset 112 and compression at 188, the
// other bytes in a pattern, so that a byte written at a wrong place shows.
std::string avi_bytes(const char* handler, const char* compression, std::size_t length = 256) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 37 + 11) & 0xff);
  bytes.replace(handler_code_offset, 4, handler, 4);
  bytes.replace(compression_code_offset, 4, compression, 4);
  return bytes;
}

std::string relabelled(std::string bytes) {
  bytes.replace(handler_code_offset, 4, "XVID");
  bytes.replace(compression_code_offset, 4, "XVID");
  return bytes;
}

const volatile std::sig_atomic_t no_interruption = 0;
const volatile std::sig_atomic_t interruption_came = 2;
const NativeChar name[] = {'f', 'i', 'l', 'm', '.', 'a', 'v', 'i', 0};

// What a run does with one file: open, check, open for writing, rewrite, close.
PatchOutcome patch(FakeFileSystem& fs, const volatile std::sig_atomic_t& stop) {
  AviFile file(fs);
  if (!file.open(name, stop)) return PatchOutcome::OpenFailed;
  PatchOutcome outcome = PatchOutcome::NotDivX;
  if (file.ready_for_rewrite(outcome)) outcome = file.rewrite_codes();
  return file.release(outcome);
}


struct Case {
  const char* what;
  void (*set_up)(FakeFileSystem&);
  bool interrupted;        // whether an interruption has come before the file
  PatchOutcome outcome = PatchOutcome::NotDivX;
  bool changed;            // whether the file must hold XVID at both codes afterwards
  int writes;              // how many write calls the file must see
};

const Case cases[] = {
    {"a plain DivX file", [](FakeFileSystem&) {}, false, PatchOutcome::Changed, true, 1},
    {"each write takes 30 bytes", [](FakeFileSystem& fs) { fs.write_limit = 30; }, false,
     PatchOutcome::Changed, true, 3},
    {"half is taken, the rest refused; the old bytes go back",
     [](FakeFileSystem& fs) { fs.write_limit = 40; fs.refused_write_call = 2; }, false,
     PatchOutcome::ChangeFailed, false, 4},
    {"the write is refused (ENOSPC)", [](FakeFileSystem& fs) { fs.refused_write_call = 1; },
     false, PatchOutcome::ChangeFailed, false, 2},
    {"the read reports EIO", [](FakeFileSystem& fs) { fs.read_fails = true; }, false,
     PatchOutcome::ChangeFailed, false, 0},
    {"the release of the written file fails", [](FakeFileSystem& fs) { fs.close_fails = true; },
     false, PatchOutcome::ChangeFailed, true, 1},
    {"a read cut short is tried again", [](FakeFileSystem& fs) { fs.interrupted_reads = 2; },
     false, PatchOutcome::Changed, true, 1},
    {"a read cut short after an interruption is not tried again",
     [](FakeFileSystem& fs) { fs.interrupted_reads = 1; }, true, PatchOutcome::ChangeFailed,
     false, 0},
    {"the open for writing is refused", [](FakeFileSystem& fs) { fs.may_rewrite_file = false; },
     false, PatchOutcome::OpenFailed, false, 0},
    {"XVID already: never opened for writing",
     [](FakeFileSystem& fs) { fs.content = avi_bytes("XVID", "XVID"); }, false,
     PatchOutcome::NotDivX, false, 0},
    {"XVID already, read-only: reported as not opened",
     [](FakeFileSystem& fs) { fs.content = avi_bytes("XVID", "XVID"); fs.may_rewrite_file = false; },
     false, PatchOutcome::OpenFailed, false, 0},
    {"191 bytes, read-only: reported as not opened",
     [](FakeFileSystem& fs) { fs.content.resize(191); fs.may_rewrite_file = false; },
     false, PatchOutcome::OpenFailed, false, 0},
    {"191 bytes: not opened, not read",
     [](FakeFileSystem& fs) { fs.content.resize(191); fs.read_fails = true; }, false,
     PatchOutcome::NotDivX, false, 0},
};

}  // namespace

int main() {
  int failures = 0;
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.content = avi_bytes("DIVX", "DX50");
    c.set_up(fs);
    const std::string before = fs.content;
    PatchOutcome outcome = patch(fs, c.interrupted ? interruption_came : no_interruption);
    const std::string expected = c.changed ? relabelled(before) : before;
    // Opened for writing exactly when something is written.
    bool right = outcome == c.outcome && fs.content == expected && fs.writes == c.writes &&
                 fs.open_files == 0 && fs.rewrite_opens == (c.writes > 0 ? 1 : 0);
    if (!right) {
      std::printf("%s: %s, %s, %d writes, %d opened for writing, %d files open; expected %s, "
                  "%s, %d writes\n", c.what,
                  outcome_name(outcome), fs.content == expected ? "bytes right" : "bytes WRONG",
                  fs.writes, fs.rewrite_opens, fs.open_files, outcome_name(c.outcome),
                  c.changed ? "relabelled" : "unchanged", c.writes);
      ++failures;
    }
  }
  // Nothing is written unless check_codes found DivX and the file is open for writing.
  FakeFileSystem fs;
  fs.content = avi_bytes("DIVX", "DX50");
  {
    AviFile file(fs);
    if (!file.open(name, no_interruption) || file.rewrite_codes() != PatchOutcome::ChangeFailed ||
        file.open_for_rewrite() || file.rewrite_codes() != PatchOutcome::ChangeFailed) {
      std::printf("rewrite_codes before check_codes did not refuse\n");
      ++failures;
    }
  }
  if (fs.writes != 0 || fs.open_files != 0) {
    std::printf("rewrite_codes before check_codes wrote %d times\n", fs.writes);
    ++failures;
  }
  int total = static_cast<int>(sizeof cases / sizeof *cases) + 1;
  std::printf("%d of %d cases wrong\n", failures, total);
  return failures == 0 ? 0 : 1;
}
