#ifndef AVI_RELABEL_CLI_ANSI_CODE_PAGE_H
#define AVI_RELABEL_CLI_ANSI_CODE_PAGE_H

// How a name goes into a redirected output on Windows, in the ANSI code page
// (ansi_code_page_win32.cpp; console_win32.cpp converts with it).

/// Returns the flags WideCharToMultiByte takes for code_page so that a letter the code page
/// lacks becomes "?", never a look-alike: WC_NO_BEST_FIT_CHARS, or 0 for a code page that
/// refuses that flag.
unsigned long ansi_conversion_flags(unsigned int code_page);

#endif  // AVI_RELABEL_CLI_ANSI_CODE_PAGE_H
