#ifndef AVI_RELABEL_CLI_MESSAGES_H
#define AVI_RELABEL_CLI_MESSAGES_H

#include <algorithm>
#include <cstddef>

#include "avi_patch/avi_file.h"
#include "cli/code_page_850.h"

// Every text the user sees, in UTF-8. Each platform writes its own bytes from
// this one table: UTF-8 on Linux, code page 850 into a redirected Windows
// output, UTF-16 on a Windows console. "\n" becomes the platform's line end.
// "%s" is the one placeholder and takes a command-line argument as given.

constexpr char usage_text[] =
    "Ändert den FOURCC-Code von DivX auf XVID ab.\n"
    "Syntax: %s DIVXFILE.AVI [DIVXFILE2.AVI] ... \n";
constexpr char open_failed_text[] = "%s kann nicht geöffnet werden.\n";
constexpr char changed_text[] = "%s wurde geändert.\n";
constexpr char not_divx_text[] = "%s ist kein DivX-Format.\n";
constexpr char change_failed_text[] = "%s konnte nicht geändert werden.\n";
constexpr char prompt_text[] = "Bitte die Eingabetaste drücken.";

// Lengths in bytes with "%s" unexpanded, in UTF-8 and in code page 850: a text
// of the table whose length changes by mistake fails the build here (the tests
// compare the texts themselves).
static_assert(sizeof usage_text - 1 == 91 && to_code_page_850(usage_text, nullptr) == 90,
              "usage_text is no longer the 90 bytes (91 in UTF-8) the tool has always printed");
static_assert(sizeof open_failed_text - 1 == 32 &&
                  to_code_page_850(open_failed_text, nullptr) == 31,
              "open_failed_text is no longer \"%s kann nicht geöffnet werden.\\n\"");
static_assert(sizeof changed_text - 1 == 20 && to_code_page_850(changed_text, nullptr) == 19,
              "changed_text is no longer \"%s wurde geändert.\\n\"");
static_assert(sizeof not_divx_text - 1 == 25 && to_code_page_850(not_divx_text, nullptr) == 25,
              "not_divx_text is no longer \"%s ist kein DivX-Format.\\n\"");
static_assert(sizeof change_failed_text - 1 == 34 &&
                  to_code_page_850(change_failed_text, nullptr) == 33,
              "change_failed_text is no longer \"%s konnte nicht geändert werden.\\n\"");
static_assert(sizeof prompt_text - 1 == 32 && to_code_page_850(prompt_text, nullptr) == 31,
              "prompt_text is no longer \"Bitte die Eingabetaste drücken.\"");

/// Room for the longest text in any form (UTF-8, code page 850, UTF-16), with its terminator.
constexpr std::size_t longest_text =
    std::max({sizeof usage_text, sizeof open_failed_text, sizeof changed_text,
              sizeof not_divx_text, sizeof change_failed_text, sizeof prompt_text});

/// Returns the text that reports outcome for one file.
const char* message_for(PatchOutcome outcome);

#endif  // AVI_RELABEL_CLI_MESSAGES_H
