// share_fs DELAY_US FROM MOUNTPOINT COUNTS: a file system in memory that
// stands for a share whose client caches nothing: every request the kernel
// sends is a round trip to the server, answered after DELAY_US microseconds,
// and counted by its kind. It serves the regular files of the folder FROM (one
// level) at MOUNTPOINT, with attribute and entry cache times of 0 and every
// read and write passed through (direct I/O), until it is unmounted
// (fusermount3 -u MOUNTPOINT); then it writes every file it holds back into
// FROM and one line "KIND COUNT" for each kind of request into the file COUNTS.
//
// The requests a program waits for are delayed; RELEASE, which the kernel
// sends after close(2) has returned, and FORGET, which has no answer, are
// counted but not delayed.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

struct File {
  std::string name;
  std::vector<char> data;
};

struct Share {
  std::vector<File> files;  // inode i + 2 is files[i]; the root is inode 1
  std::map<std::string, unsigned long> counts;
  long delay_us = 0;
};

Share& share_of(fuse_req_t req) { return *static_cast<Share*>(fuse_req_userdata(req)); }

// Counts a request of kind and, where the program waits for its answer, lets
// the set time pass first.
void round_trip(fuse_req_t req, const char* kind, bool waited = true) {
  Share& share = share_of(req);
  ++share.counts[kind];
  if (!waited || share.delay_us == 0) return;
  timespec pause = {share.delay_us / 1000000, (share.delay_us % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

File* file_of(fuse_req_t req, fuse_ino_t ino) {
  std::vector<File>& files = share_of(req).files;
  return ino >= 2 && ino - 2 < files.size() ? &files[ino - 2] : nullptr;
}

struct stat attributes(fuse_req_t req, fuse_ino_t ino) {
  struct stat st = {};
  st.st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(file_of(req, ino)->data.size());
  }
  return st;
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  round_trip(req, "LOOKUP");
  const std::vector<File>& files = share_of(req).files;
  if (parent == FUSE_ROOT_ID) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].name != name) continue;
      fuse_entry_param entry = {};
      entry.ino = i + 2;
      entry.attr = attributes(req, entry.ino);
      fuse_reply_entry(req, &entry);
      return;
    }
  }
  fuse_reply_err(req, ENOENT);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  round_trip(req, "GETATTR");
  struct stat st = attributes(req, ino);
  fuse_reply_attr(req, &st, 0);
}

void do_access(fuse_req_t req, fuse_ino_t, int) {
  round_trip(req, "ACCESS");
  fuse_reply_err(req, 0);
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  round_trip(req, "OPEN");
  if (file_of(req, ino) == nullptr) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  round_trip(req, "READ");
  const std::vector<char>& data = file_of(req, ino)->data;
  std::size_t at = static_cast<std::size_t>(off);
  if (at >= data.size()) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  fuse_reply_buf(req, data.data() + at, std::min(size, data.size() - at));
}

void do_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
              fuse_file_info*) {
  round_trip(req, "WRITE");
  std::vector<char>& data = file_of(req, ino)->data;
  std::size_t at = static_cast<std::size_t>(off);
  if (data.size() < at + size) data.resize(at + size);
  std::memcpy(data.data() + at, buf, size);
  fuse_reply_write(req, size);
}

void do_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  round_trip(req, "FLUSH");
  fuse_reply_err(req, 0);
}

void do_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  round_trip(req, "RELEASE", false);
  fuse_reply_err(req, 0);
}

void do_forget(fuse_req_t req, fuse_ino_t, uint64_t) {
  round_trip(req, "FORGET", false);
  fuse_reply_none(req);
}

void do_forget_multi(fuse_req_t req, size_t count, fuse_forget_data*) {
  share_of(req).counts["FORGET"] += count;
  fuse_reply_none(req);
}

void do_getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) {
  round_trip(req, "GETXATTR");
  fuse_reply_err(req, ENODATA);  // asked again for every file, as a share's server is
}

void do_ioctl(fuse_req_t req, fuse_ino_t, int, void*, fuse_file_info*, unsigned,
              const void*, size_t, size_t) {
  round_trip(req, "IOCTL");
  fuse_reply_err(req, ENOSYS);  // as a share's server that knows no such request
}

void do_statfs(fuse_req_t req, fuse_ino_t) {
  round_trip(req, "STATFS");
  struct statvfs sv = {};
  sv.f_bsize = sv.f_frsize = 4096;
  sv.f_namemax = 255;
  fuse_reply_statfs(req, &sv);
}

// Loads the regular files of folder, one level.
bool load(const char* folder, std::vector<File>& files) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    std::string path = std::string(folder) + "/" + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    files.push_back({entry->d_name, std::vector<char>(std::istreambuf_iterator<char>(in), {})});
  }
  closedir(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Share share;
  if (argc != 5 || !load(argv[2], share.files)) {
    std::fprintf(stderr, "usage: share_fs DELAY_US FROM MOUNTPOINT COUNTS\n");
    return 2;
  }
  share.delay_us = std::strtol(argv[1], nullptr, 10);
  fuse_lowlevel_ops ops = {};
  ops.lookup = do_lookup;
  ops.getattr = do_getattr;
  ops.access = do_access;
  ops.open = do_open;
  ops.read = do_read;
  ops.write = do_write;
  ops.flush = do_flush;
  ops.release = do_release;
  ops.forget = do_forget;
  ops.forget_multi = do_forget_multi;
  ops.getxattr = do_getxattr;
  ops.statfs = do_statfs;
  ops.ioctl = do_ioctl;
  char program[] = "share_fs", option[] = "-o", value[] = "fsname=share_fs,allow_other";
  char* fuse_argv[] = {program, option, value};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &share);
  if (session == nullptr) return 1;
  if (fuse_session_mount(session, argv[3]) != 0) return 1;
  int status = fuse_session_loop(session);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  for (const File& file : share.files) {
    std::ofstream back(std::string(argv[2]) + "/" + file.name, std::ios::binary);
    back.write(file.data.data(), static_cast<std::streamsize>(file.data.size()));
    if (!back) return 1;
  }
  std::FILE* out = std::fopen(argv[4], "w");
  if (out == nullptr) return 1;
  for (const auto& [kind, count] : share.counts) std::fprintf(out, "%s %lu\n", kind.c_str(), count);
  return std::fclose(out) == 0 && status == 0 ? 0 : 1;
}
