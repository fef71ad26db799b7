#ifndef AVI_RELABEL_CLI_MESSAGES_H
#define AVI_RELABEL_CLI_MESSAGES_H

#include "avi_patch/avi_codes.h"

// Every text the user sees. Single-byte text in code page 850 (0x8E is Ä,
// 0x84 ä, 0x94 ö, 0x81 ü); "\n" becomes the platform's line end on output.
// "%s" is the one placeholder and takes a command-line argument byte for byte.
// The literals are split after each escape so that no letter is read as
// part of the hexadecimal number.

constexpr char usage_text[] =
    "\x8E" "ndert den FOURCC-Code von DivX auf XVID ab.\n"
    "Syntax: %s DIVXFILE.AVI [DIVXFILE2.AVI] ... \n";
constexpr char open_failed_text[] = "%s kann nicht ge\x94" "ffnet werden.\n";
constexpr char changed_text[] = "%s wurde ge\x84" "ndert.\n";
constexpr char not_divx_text[] = "%s ist kein DivX-Format.\n";
constexpr char write_failed_text[] = "%s konnte nicht ge\x84" "ndert werden.\n";
constexpr char prompt_text[] = "Bitte die Eingabetaste dr\x81" "cken.";

static_assert(sizeof usage_text - 1 == 90, "usage_text is 90 bytes");
static_assert(sizeof open_failed_text - 1 == 31, "open_failed_text is 31 bytes");
static_assert(sizeof changed_text - 1 == 19, "changed_text is 19 bytes");
static_assert(sizeof not_divx_text - 1 == 25, "not_divx_text is 25 bytes");
static_assert(sizeof write_failed_text - 1 == 33, "write_failed_text is 33 bytes");
static_assert(sizeof prompt_text - 1 == 31, "prompt_text is 31 bytes");

/// Returns the text that reports outcome for one file.
const char* message_for(PatchOutcome outcome);

/// Writes text to standard output with argument in place of its "%s", byte for
/// byte: a '%' in argument is an ordinary character.
void print_text(const char* text, const char* argument);

#endif  // AVI_RELABEL_CLI_MESSAGES_H
