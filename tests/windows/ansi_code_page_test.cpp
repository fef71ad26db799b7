// The flags a name is converted with into the ANSI code page: the flag that
// keeps look-alikes out wherever the code page takes it, none where it would
// make every conversion fail. Each choice is also tried on the system at hand.
#include <windows.h>

#include <cstdio>

#include "cli/ansi_code_page.h"

int main() {
  struct Case {
    unsigned int code_page;
    unsigned long flags;
  };
  const Case cases[] = {
      {1252, WC_NO_BEST_FIT_CHARS}, {850, WC_NO_BEST_FIT_CHARS}, {1251, WC_NO_BEST_FIT_CHARS},
      {932, WC_NO_BEST_FIT_CHARS},  {65001, 0},                  {54936, 0},
      {65000, 0},                   {50220, 0},                  {57002, 0},
      {57011, 0},                   {42, 0},
  };
  int failures = 0;
  for (const Case& c : cases) {
    unsigned long flags = ansi_conversion_flags(c.code_page);
    char out[16];
    bool converts = WideCharToMultiByte(c.code_page, flags, L"a\u00e4", -1, out, sizeof out,
                                        nullptr, nullptr) > 0 ||
                    GetLastError() != ERROR_INVALID_FLAGS;
    if (flags != c.flags || !converts) {
      std::printf("code page %u: flags %#lx, expected %#lx%s\n", c.code_page, flags, c.flags,
                  converts ? "" : ", refused by the system");
      ++failures;
    }
  }
  std::printf("%d of %d code pages wrong\n", failures, static_cast<int>(sizeof cases / sizeof *cases));
  return failures == 0 ? 0 : 1;
}
