// read_resources PROGRAM: reads back what Windows shows of a program: the
// version numbers and the strings of its version resource, one "Name=value"
// line each, then a line "Manifest:" and the embedded application manifest.
// Exits 1 when the program has no version resource or no manifest.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  DWORD size = GetFileVersionInfoSizeW(argv[1], nullptr);
  static unsigned char info[65536];
  if (size == 0 || size > sizeof info || !GetFileVersionInfoW(argv[1], 0, size, info)) return 1;

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info, L"\\", reinterpret_cast<void**>(&fixed), &length)) return 1;
  std::printf("FixedFileVersion=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
              LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
              LOWORD(fixed->dwFileVersionLS));
  const wchar_t* names[] = {L"FileVersion", L"ProductVersion", L"ProductName", L"FileDescription",
                            L"LegalCopyright", L"OriginalFilename"};
  for (const wchar_t* name : names) {
    wchar_t query[100];
    swprintf(query, 100, L"\\StringFileInfo\\040904B0\\%ls", name);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(info, query, reinterpret_cast<void**>(&value), &length)) continue;
    std::printf("%ls=%ls\n", name, value);
  }

  HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC manifest = module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
  if (manifest == nullptr) return 1;
  const char* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
  std::printf("Manifest:\n%.*s\n", static_cast<int>(SizeofResource(module, manifest)), text);
  return 0;
}
