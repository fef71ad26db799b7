// faulty_fs FAULT FROM INTO MOUNTPOINT: a file system in memory that fails on
// purpose, so that the tests see what avi-relabel does when a disk or a share
// refuses its work. It starts with the regular files of the folder FROM (one
// level, no folders), serves them at MOUNTPOINT until it is unmounted
// (fusermount3 -u MOUNTPOINT) and then writes every file it holds into the
// folder INTO: what a test reads there is what the file system was given, not
// what the kernel's cache shows.
//
// FAULT says what goes wrong, only for files whose names begin with "fail":
//   none           nothing
//   eio-write      a write that covers byte 112 or 188 fails with EIO
//   enospc-write   the same with ENOSPC
//   edquot-write   the same with EDQUOT
//   short-write    every write takes half of what it is given, rounded up
//   short-then-eio a write that starts at byte 112 takes half of what it is
//                  given, and any other write between byte 112 and 191 fails
//                  with EIO: the rest of a write cut short is refused
//   eio-read       a read that covers byte 188 fails with EIO
//   writeback-eio  the kernel's write-back cache is on and every write fails
//                  with EIO, as on a share whose server refuses the data: the
//                  program's own writes succeed and the failure comes late.
//   slow-write     a write between byte 112 and 191, as on a slow share,
//                  first makes the empty file "writing" in INTO and waits
//                  until the test makes the file "go" there (at most a
//                  minute), then removes both; a write that starts at byte
//                  112 then takes only half of what it is given, so that the
//                  rest comes in a second write, which waits the same way.
//                  The test interrupts the program meanwhile.
// Without the write-back cache every read and write reaches this file system
// as the program made it (direct I/O).
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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

enum class Fault { None, WriteError, ShortWrite, ShortThenError, ReadError, WriteBackError, SlowWrite };

struct FileSystem {
  Fault fault = Fault::None;
  int error = 0;  // for Fault::WriteError
  std::string into;
  std::map<std::string, std::vector<char>> files;  // by name, without the leading "/"
};

FileSystem& file_system() {
  return *static_cast<FileSystem*>(fuse_get_context()->private_data);
}

std::vector<char>* file_at(const char* path) {
  auto found = file_system().files.find(path + 1);
  return found == file_system().files.end() ? nullptr : &found->second;
}

bool faulty(const char* path) { return std::strncmp(path, "/fail", 5) == 0; }

bool covers(off_t offset, size_t size, off_t byte) {
  return offset <= byte && byte < offset + static_cast<off_t>(size);
}

void* on_init(fuse_conn_info* connection, fuse_config* config) {
  FileSystem& fs = file_system();
  // Every size and name is asked for anew, so that nothing stale hides a fault.
  config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
  if (fs.fault == Fault::WriteBackError) {
    connection->want |= FUSE_CAP_WRITEBACK_CACHE;
  } else {
    config->direct_io = 1;
  }
  return &fs;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  std::vector<char>* data = file_at(path);
  if (data == nullptr) return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(data->size());
  return 0;
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& file : file_system().files) {
    fill(buffer, file.first.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int on_open(const char* path, fuse_file_info*) { return file_at(path) ? 0 : -ENOENT; }

int on_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  std::vector<char>* data = file_at(path);
  if (data == nullptr) return -ENOENT;
  if (faulty(path) && file_system().fault == Fault::ReadError && covers(offset, size, 188)) {
    return -EIO;
  }
  if (offset >= static_cast<off_t>(data->size())) return 0;
  size = std::min(size, data->size() - static_cast<size_t>(offset));
  std::memcpy(buffer, data->data() + offset, size);
  return static_cast<int>(size);
}

int on_write(const char* path, const char* bytes, size_t size, off_t offset, fuse_file_info*) {
  std::vector<char>* data = file_at(path);
  if (data == nullptr) return -ENOENT;
  if (faulty(path)) {
    const FileSystem& fs = file_system();
    if (fs.fault == Fault::WriteError && (covers(offset, size, 112) || covers(offset, size, 188))) {
      return -fs.error;
    }
    if (fs.fault == Fault::WriteBackError) return -EIO;
    if (fs.fault == Fault::ShortWrite) size = (size + 1) / 2;
    if (fs.fault == Fault::ShortThenError && offset < 192 && offset + static_cast<off_t>(size) > 112) {
      if (offset != 112) return -EIO;
      size = (size + 1) / 2;
    }
    if (fs.fault == Fault::SlowWrite && offset < 192 && offset + static_cast<off_t>(size) > 112) {
      const std::string writing = fs.into + "/writing", go = fs.into + "/go";
      std::ofstream{writing};
      for (int waited = 0; access(go.c_str(), F_OK) != 0 && waited < 6000; ++waited) {
        usleep(10000);
      }
      std::remove(writing.c_str());
      std::remove(go.c_str());
      if (offset == 112) size = (size + 1) / 2;
    }
  }
  if (data->size() < offset + size) data->resize(offset + size);
  std::memcpy(data->data() + offset, bytes, size);
  return static_cast<int>(size);
}

int on_truncate(const char* path, off_t size, fuse_file_info*) {
  std::vector<char>* data = file_at(path);
  if (data == nullptr) return -ENOENT;
  data->resize(static_cast<size_t>(size));
  return 0;
}

int on_utimens(const char* path, const timespec*, fuse_file_info*) {
  return file_at(path) ? 0 : -ENOENT;
}

void on_destroy(void* private_data) {
  const FileSystem& fs = *static_cast<FileSystem*>(private_data);
  for (const auto& file : fs.files) {
    std::ofstream out(fs.into + "/" + file.first, std::ios::binary);
    out.write(file.second.data(), static_cast<std::streamsize>(file.second.size()));
  }
}

bool parse_fault(const char* name, FileSystem& fs) {
  struct Named { const char* name; Fault fault; int error; };
  const Named faults[] = {
      {"none", Fault::None, 0},          {"eio-write", Fault::WriteError, EIO},
      {"enospc-write", Fault::WriteError, ENOSPC}, {"edquot-write", Fault::WriteError, EDQUOT},
      {"short-write", Fault::ShortWrite, 0}, {"short-then-eio", Fault::ShortThenError, 0},
      {"eio-read", Fault::ReadError, 0},
      {"writeback-eio", Fault::WriteBackError, 0}, {"slow-write", Fault::SlowWrite, 0},
  };
  for (const Named& named : faults) {
    if (std::strcmp(named.name, name) == 0) {
      fs.fault = named.fault;
      fs.error = named.error;
      return true;
    }
  }
  return false;
}

bool load(const char* from, FileSystem& fs) {
  DIR* folder = opendir(from);
  if (folder == nullptr) return false;
  while (dirent* entry = readdir(folder)) {
    std::string path = std::string(from) + "/" + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    fs.files[entry->d_name].assign(std::istreambuf_iterator<char>(in), {});
  }
  closedir(folder);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FileSystem fs;
  if (argc != 5 || !parse_fault(argv[1], fs) || !load(argv[2], fs)) {
    std::fprintf(stderr, "usage: faulty_fs FAULT FROM INTO MOUNTPOINT\n");
    return 2;
  }
  // libfuse leaves the working folder, so INTO is kept as a full path.
  char* into = realpath(argv[3], nullptr);
  if (into == nullptr) {
    std::perror(argv[3]);
    return 2;
  }
  fs.into = into;
  std::free(into);
  fuse_operations operations = {};
  operations.init = on_init;
  operations.getattr = on_getattr;
  operations.readdir = on_readdir;
  operations.open = on_open;
  operations.read = on_read;
  operations.write = on_write;
  operations.truncate = on_truncate;
  operations.utimens = on_utimens;
  operations.destroy = on_destroy;
  // In the foreground and on one thread, so that no request races another.
  char* fuse_argv[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"),
                       const_cast<char*>("-o"), const_cast<char*>("fsname=faulty_fs"), argv[4]};
  return fuse_main(6, fuse_argv, &operations, &fs);
}
