#include "cli/ansi_code_page.h"

#include <windows.h>

// The flag that keeps look-alikes out is refused by some code pages: for UTF-8
// (65001, the ANSI code page under "Use Unicode UTF-8 for worldwide language
// support") and GB18030 the only flag WideCharToMultiByte accepts is
// WC_ERR_INVALID_CHARS, and a few code pages accept none; any other flag makes
// every conversion fail with ERROR_INVALID_FLAGS, and every name would vanish.
// UTF-8 and GB18030 hold every letter, so they need no such flag. (Wine
// accepts the flag everywhere, so only this choice shows the difference.)
unsigned long ansi_conversion_flags(unsigned int code_page) {
  constexpr unsigned int without_flags[] = {42,    50220, 50221, 50222, 50225, 50227, 50229,
                                            54936, 65000, 65001};
  for (unsigned int refusing : without_flags) {
    if (code_page == refusing) return 0;
  }
  if (code_page >= 57002 && code_page <= 57011) return 0;
  return WC_NO_BEST_FIT_CHARS;
}
