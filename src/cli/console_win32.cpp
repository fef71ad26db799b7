// Console output on Windows. On a console each text goes out in UTF-16 through
// the console API, so that the letters and the name show as typed whatever the
// console's code page. Into a file or a pipe it goes out in the bytes scripts
// read: the text in code page 850, the name in the ANSI code page, and CR LF
// from the text-mode stream.
// Either way every text leaves the program as soon as it is complete.
// On a console a name's control characters show as "?", so that a name cannot
// move the cursor or clear a line; into a file or a pipe it stays as it is.
#include "cli/console.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "cli/ansi_code_page.h"
#include "cli/messages.h"

namespace {

// The most letters one WriteConsoleW call is given: the console of Windows 7
// and earlier refuses a call larger than its 64 KiB heap holds, and a name may
// be 32,767 letters long.
constexpr std::size_t console_piece_letters = 4096;

// Writes length letters of text to the console in pieces the console of every
// Windows version takes, never splitting a surrogate pair.
void write_console_letters(HANDLE console, const wchar_t* text, std::size_t length) {
  while (length > 0) {
    std::size_t piece = length < console_piece_letters ? length : console_piece_letters;
    if (piece < length && text[piece - 1] >= 0xD800 && text[piece - 1] <= 0xDBFF) --piece;
    DWORD written = 0;
    if (!WriteConsoleW(console, text, static_cast<DWORD>(piece), &written, nullptr) ||
        written == 0) {
      return;  // a failed write is ignored, as on any output
    }
    text += written;
    length -= written;
  }
}

// Writes length letters of text to the console, each "\n" as CR LF.
void write_console(HANDLE console, const wchar_t* text, std::size_t length) {
  const wchar_t* end = text + length;
  while (text < end) {
    const wchar_t* line_end = std::wmemchr(text, L'\n', static_cast<std::size_t>(end - text));
    const wchar_t* stop = line_end != nullptr ? line_end : end;
    write_console_letters(console, text, static_cast<std::size_t>(stop - text));
    if (line_end == nullptr) break;
    write_console_letters(console, L"\r\n", 2);
    text = line_end + 1;
  }
}

// Writes name to the console with each C0 control, DEL and C1 control as "?".
void write_console_name(HANDLE console, const wchar_t* name) {
  const wchar_t* run = name;
  for (const wchar_t* at = name;; ++at) {
    bool control = *at < 0x20 || (*at >= 0x7F && *at <= 0x9F);
    if (!control) continue;
    write_console_letters(console, run, static_cast<std::size_t>(at - run));
    if (*at == L'\0') return;
    write_console_letters(console, L"?", 1);
    run = at + 1;
  }
}

void print_to_console(HANDLE console, const char* text, const wchar_t* name) {
  wchar_t letters[longest_text];
  int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, letters, longest_text) - 1;
  if (length < 0) return;
  const wchar_t* placeholder = std::wcsstr(letters, L"%s");
  if (placeholder == nullptr) {
    write_console(console, letters, static_cast<std::size_t>(length));
    return;
  }
  write_console(console, letters, static_cast<std::size_t>(placeholder - letters));
  write_console_name(console, name);
  write_console(console, placeholder + 2, std::wcslen(placeholder + 2));
}

// Writes name in the ANSI code page, a letter it lacks as the system's replacement
// ("?"), never as a look-alike: a look-alike could read as another file's name or
// as a path separator that was never in the name.
void print_ansi_name(const wchar_t* name) {
  DWORD flags = ansi_conversion_flags(GetACP());
  int size = WideCharToMultiByte(CP_ACP, flags, name, -1, nullptr, 0, nullptr, nullptr);
  char* bytes = size > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(size))) : nullptr;
  if (bytes == nullptr) return;
  if (WideCharToMultiByte(CP_ACP, flags, name, -1, bytes, size, nullptr, nullptr) == size) {
    std::fputs(bytes, stdout);
  }
  std::free(bytes);
}

void print_redirected(const char* text, const wchar_t* name) {
  char bytes[longest_text];
  int length = to_code_page_850(text, bytes);  // every text converts: checked at build time
  if (length < 0) return;
  bytes[length] = '\0';
  const char* placeholder = std::strstr(bytes, "%s");
  if (placeholder == nullptr) {
    std::fputs(bytes, stdout);
  } else {
    std::fwrite(bytes, 1, static_cast<std::size_t>(placeholder - bytes), stdout);
    print_ansi_name(name);
    std::fputs(placeholder + 2, stdout);
  }
  std::fflush(stdout);
}

}  // namespace

void print_text(const char* text, const wchar_t* name) {
  // The console API accepts only a console: a file, a pipe or no handle fails here.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  if (GetConsoleMode(out, &mode)) {
    print_to_console(out, text, name);
  } else {
    print_redirected(text, name);
  }
}

void flush_output() { std::fflush(stdout); }

// A console read that Ctrl+C cuts short ends as end of input here
// (interruption_win32.cpp).
bool read_one_character() { return std::getchar() != EOF; }

// Each text leaves the program as soon as it is complete, and the console handler
// waits for the file in hand (interruption_win32.cpp): no output is held back
// for an interrupted run to write out, so there is no wait for it to bound.
void note_output_interruption() {}
