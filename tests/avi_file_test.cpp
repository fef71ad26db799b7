// AviFile against real files in a fresh temporary folder.
#include "avi_patch/avi_file.h"

#include "outcome_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

// A file of length bytes in the usual AVI header layout (as far as it fits),
// with handler at offset 112 and compression at 188. The bytes between the
// markers follow a pattern, so a byte written at a wrong place shows.
std::string avi_bytes(const std::string& handler, const std::string& compression,
                      std::size_t length = 256) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 37 + 11) & 0xff);
  auto put = [&](std::size_t offset, const std::string& text) {
    for (std::size_t i = 0; i < text.size() && offset + i < length; ++i) bytes[offset + i] = text[i];
  };
  put(0, "RIFF");
  put(8, "AVI LIST");
  put(20, "hdrlavih");
  put(28, std::string("\x38\0\0\0", 4));
  put(88, "LIST");
  put(96, "strlstrh");
  put(104, std::string("\x38\0\0\0", 4));
  put(108, "vids");
  put(112, handler);
  put(164, "strf");
  put(188, compression);
  return bytes;
}

std::string read_file_at(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string with_codes(std::string bytes, const std::string& code) {
  bytes.replace(112, 4, code);
  bytes.replace(188, 4, code);
  return bytes;
}

// Never set: the cases wait for a leased file as a run without interruption does.
const volatile std::sig_atomic_t no_interruption = 0;

// Checks the codes of an open file and, when both are accepted, opens it for writing
// and rewrites them, as a run does. Returns the outcome.
PatchOutcome patch(AviFile& file) {
  PatchOutcome outcome = PatchOutcome::NotDivX;
  return file.ready_for_rewrite(outcome) ? file.rewrite_codes() : outcome;
}

class AviFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/avi_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

  static std::string read_file(const std::string& name) { return read_file_at(name); }

  std::string dir_;
};

struct PatchCase {
  const char* what;
  std::string before;
  PatchOutcome outcome = PatchOutcome::NotDivX;
};

TEST_F(AviFileTest, ChecksAndRewritesBothCodes) {
  const std::string plain(200, 'a');
  const PatchCase cases[] = {
      {"DIVX then DX50", avi_bytes("DIVX", "DX50"), PatchOutcome::Changed},
      {"DX50 at both", avi_bytes("DX50", "DX50"), PatchOutcome::Changed},
      {"DX50 then DIVX", avi_bytes("DX50", "DIVX"), PatchOutcome::Changed},
      {"DIVX at both", avi_bytes("DIVX", "DIVX"), PatchOutcome::Changed},
      {"exactly 192 bytes", avi_bytes("DIVX", "DX50", 192), PatchOutcome::Changed},
      {"not an AVI at all", with_codes(plain, "DIVX"), PatchOutcome::Changed},
      {"lower case divx", avi_bytes("divx", "DIVX"), PatchOutcome::NotDivX},
      {"mixed case DivX", avi_bytes("DivX", "DX50"), PatchOutcome::NotDivX},
      {"already XVID", avi_bytes("XVID", "XVID"), PatchOutcome::NotDivX},
      {"XVID at 188", avi_bytes("DIVX", "XVID"), PatchOutcome::NotDivX},
      {"lower case dx50 at 188", avi_bytes("DX50", "dx50"), PatchOutcome::NotDivX},
      // Other MPEG-4 codes a collection holds, the older DivX ones among them.
      {"DIV3 at both", avi_bytes("DIV3", "DIV3"), PatchOutcome::NotDivX},
      {"DIVX then DIV3", avi_bytes("DIVX", "DIV3"), PatchOutcome::NotDivX},
      {"DIV4 then DX50", avi_bytes("DIV4", "DX50"), PatchOutcome::NotDivX},
      {"FMP4 at both", avi_bytes("FMP4", "FMP4"), PatchOutcome::NotDivX},
      {"DIV and a zero byte", avi_bytes(std::string("DIV\0", 4), "DIVX"), PatchOutcome::NotDivX},
      {"accepted code one byte late", avi_bytes("xDIVX", "DIVX"), PatchOutcome::NotDivX},
      {"empty file", "", PatchOutcome::NotDivX},
      {"ends inside the code at 112", avi_bytes("DIVX", "DX50", 115), PatchOutcome::NotDivX},
      {"ends after 112, before 188", avi_bytes("DIVX", "DX50", 116), PatchOutcome::NotDivX},
      {"ends inside the code at 188", avi_bytes("DIVX", "DX50", 191), PatchOutcome::NotDivX},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = write_file("case.avi", c.before);
    AviFile file;
    ASSERT_TRUE(file.open(name.c_str(), no_interruption));
    EXPECT_EQ(patch(file), c.outcome);
    file.close();
    const std::string expected =
        c.outcome == PatchOutcome::Changed ? with_codes(c.before, "XVID") : c.before;
    EXPECT_EQ(read_file(name), expected);
  }
}

// The table's "already XVID" row holds a file written so by hand; this one is the
// file a rewrite made, opened again once it was closed, as a name given twice is: the
// second time it is not DivX.
TEST_F(AviFileTest, AFileTheRewriteMadeIsNotDivXWhenOpenedAgain) {
  const std::string name = write_file("twice.avi", avi_bytes("DIVX", "DX50"));
  AviFile file;
  ASSERT_TRUE(file.open(name.c_str(), no_interruption));
  EXPECT_EQ(patch(file), PatchOutcome::Changed);
  file.close();
  ASSERT_TRUE(file.open(name.c_str(), no_interruption));
  EXPECT_EQ(patch(file), PatchOutcome::NotDivX);
}

TEST_F(AviFileTest, OpensOnlyExistingRegularFiles) {
  ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  const std::string refused[] = {path("missing.avi"), path("folder"), path("fifo"),
                                 "/dev/null", "/dev/zero", ""};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    AviFile file;
    EXPECT_FALSE(file.open(name.c_str(), no_interruption));
  }
  struct stat st;
  EXPECT_NE(stat(path("missing.avi").c_str(), &st), 0) << "a missing file was created";
}

// Where in the kernel the process pid waits, as /proc tells it ("" while it runs).
std::string wait_channel(pid_t pid) {
  return read_file_at("/proc/" + std::to_string(pid) + "/wchan");
}

TEST_F(AviFileTest, AFifoWithAWaitingWriterIsNeverOpened) {
  // A writer waits in its open of the FIFO for a reader; any open of the FIFO by
  // AviFile would wake it at once, and a woken process no longer waits there.
  const std::string fifo = path("waiting.avi");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  pid_t writer = fork();
  if (writer == 0) {
    open(fifo.c_str(), O_WRONLY);
    _exit(0);
  }
  ASSERT_GT(writer, 0);
  for (int tries = 0; wait_channel(writer) != "wait_for_partner" && tries < 3000; ++tries) {
    usleep(1000);
  }
  ASSERT_EQ(wait_channel(writer), "wait_for_partner") << "the writer does not wait";
  AviFile file;
  EXPECT_FALSE(file.open(fifo.c_str(), no_interruption));
  EXPECT_EQ(wait_channel(writer), "wait_for_partner") << "the waiting writer was let go";
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

TEST_F(AviFileTest, AFileNeverTakesTheNumberOfAStandardStream) {
  // Started with its standard streams closed, a program is handed their numbers by
  // the next opens; whatever writes to those streams while a file is open (the C
  // library's message before it aborts, a sanitizer's report) would write into the
  // video. Both descriptors of a file that is changed stay above them.
  const std::string name = write_file("streams.avi", avi_bytes("DIVX", "DX50"));
  pid_t child = fork();
  if (child == 0) {
    close(0);
    close(1);
    close(2);
    AviFile file;
    if (!file.open(name.c_str(), no_interruption) || file.check_codes() != CodeCheck::DivX ||
        !file.open_for_rewrite()) {
      _exit(2);
    }
    for (int fd = 0; fd < 3; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) _exit(3);
    }
    _exit(file.rewrite_codes() == PatchOutcome::Changed ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not changed, 3: a file took a standard stream";
  EXPECT_EQ(read_file(name), with_codes(avi_bytes("DIVX", "DX50"), "XVID"));
}

int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST_F(AviFileTest, ReleasingTheObjectClosesTheFile) {
  const std::string name = write_file("release.avi", avi_bytes("DIVX", "DX50"));
  const int before = open_descriptors();
  {
    AviFile file;
    ASSERT_TRUE(file.open(name.c_str(), no_interruption));
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Checks and rewrites the codes of name in a process whose file-size limit is limit bytes,
// with SIGXFSZ ignored: the kernel then refuses a write at or past the limit
// with EFBIG and cuts short one that crosses it. Exits with the outcome.
[[noreturn]] void patch_under_size_limit(const std::string& name, rlim_t limit) {
  signal(SIGXFSZ, SIG_IGN);
  const struct rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(100);
  AviFile file;
  if (!file.open(name.c_str(), no_interruption)) _exit(101);
  _exit(static_cast<int>(patch(file)));
}

TEST_F(AviFileTest, FailedRewriteIsReportedAndLeavesTheFileAsItWas) {
  const std::string before = avi_bytes("DIVX", "DX50");
  const rlim_t limits[] = {0, 100, 112, 113, 114, 116, 150, 188, 189, 190};
  for (rlim_t limit : limits) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    const std::string name = write_file("limited.avi", before);
    EXPECT_EXIT(patch_under_size_limit(name, limit),
                ::testing::ExitedWithCode(static_cast<int>(PatchOutcome::ChangeFailed)), "");
    EXPECT_EQ(read_file(name), before);
  }
}

}  // namespace
