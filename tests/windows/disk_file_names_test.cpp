// Which names the program may open on Windows: the forms of a file on a disk
// or a share, and no other, whatever namespace a name is written in.
#include <cstdio>

#include "avi_patch/win32_names.h"

int main() {
  struct Case {
    const wchar_t* path;
    bool opens;
  };
  const Case cases[] = {
      // Files on a disk or a share, in every form that names one.
      {L"C:\\Videos\\film.avi", true},
      {L"z:\\film.avi", true},
      {L"\\\\server\\share\\film.avi", true},
      {L"\\\\server\\pipes\\film.avi", true},
      {L"\\\\?\\C:\\Videos\\film.avi", true},
      {L"\\??\\C:\\Videos\\film.avi", true},
      {L"\\\\.\\C:\\Videos\\film.avi", true},
      {L"\\\\?\\UNC\\server\\share\\film.avi", true},
      {L"\\??\\UNC\\server\\share\\film.avi", true},
      {L"\\\\?\\Volume{6f1e5a0c-9b2d-4c3e-8f7a-0123456789ab}\\film.avi", true},
      {L"\\\\.\\Volume{6F1E5A0C-9B2D-4C3E-8F7A-0123456789AB}\\Videos\\film.avi", true},
      // Devices, whole volumes and disks.
      {L"\\\\.\\COM1", false},
      {L"\\\\?\\COM1", false},
      {L"\\\\?\\NUL", false},
      {L"\\??\\NUL", false},
      {L"\\\\.\\CONIN$", false},
      {L"\\\\?\\C:", false},
      {L"\\\\.\\C:", false},
      {L"\\\\?\\PhysicalDrive0", false},
      {L"\\\\?\\Volume{6f1e5a0c-9b2d-4c3e-8f7a-0123456789ab}", false},
      {L"\\\\?\\Volume{6f1e5a0c-9b2d-4c3e-8f7a-0123456789ab}\\", false},
      {L"\\\\?\\Volume{6f1e5a0c-9b2d-4c3e-8f7a-0123456789a}\\film.avi", false},
      {L"\\\\?\\GLOBALROOT\\Device\\Null", false},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\film.avi", false},
      // Pipes and mailslots, of this machine and of another.
      {L"\\\\.\\pipe\\name", false},
      {L"\\\\?\\pipe\\name", false},
      {L"\\??\\pipe\\name", false},
      {L"\\\\server\\pipe\\name", false},
      {L"\\\\server\\PIPE\\name", false},
      {L"\\\\server\\mailslot\\name", false},
      {L"\\\\localhost\\IPC$\\name", false},
      {L"\\\\127.0.0.1\\ipc$\\name", false},
      {L"\\\\?\\UNC\\localhost\\IPC$\\name", false},
      {L"\\\\server\\IPC$share\\film.avi", true},
      {L"\\\\?\\UNC\\server\\pipe\\name", false},
      {L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\name", false},
      {L"\\??\\GLOBALROOT\\Device\\NamedPipe\\name", false},
      {L"\\\\?\\GLOBALROOT\\??\\pipe\\name", false},
      // Incomplete share paths and what is no full path at all.
      {L"\\\\server", false},
      {L"\\\\server\\share", false},
      {L"\\\\server\\share\\", false},
      {L"\\\\\\share\\film.avi", false},
      {L"film.avi", false},
      {L"C:film.avi", false},
      {L"", false},
  };
  int failures = 0;
  for (const Case& c : cases) {
    if (names_disk_file(c.path) != c.opens) {
      std::printf("%ls: %s, expected %s\n", c.path, c.opens ? "refused" : "opened",
                  c.opens ? "opened" : "refused");
      ++failures;
    }
  }
  std::printf("%d of %d names wrong\n", failures, static_cast<int>(sizeof cases / sizeof *cases));
  return failures == 0 ? 0 : 1;
}
