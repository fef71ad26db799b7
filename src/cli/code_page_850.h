#ifndef AVI_RELABEL_CLI_CODE_PAGE_850_H
#define AVI_RELABEL_CLI_CODE_PAGE_850_H

// The DOS console code page 850, in which a Windows program's texts go into a
// redirected output, as far as the message table needs it; constexpr, so that
// the table's texts are checked when the program is built (messages.h).

/// A letter outside ASCII that the texts may use, and its byte in code page 850.
struct CodePage850Letter {
  char32_t code_point;
  unsigned char byte;
};

/// The letters of German outside ASCII, as code page 850 (and 437) place them.
constexpr CodePage850Letter code_page_850_letters[] = {
    {U'Ä', 0x8E}, {U'Ö', 0x99}, {U'Ü', 0x9A}, {U'ä', 0x84}, {U'ö', 0x94}, {U'ü', 0x81}, {U'ß', 0xE1},
};

/// Writes the code page 850 form of the UTF-8 text to out, when out is not null, and
/// returns its length in bytes; returns -1 when the text holds a letter that has no
/// entry in code_page_850_letters. The text must be well-formed UTF-8; constexpr, so
/// that every text of the table is checked when the program is built.
constexpr int to_code_page_850(const char* text, char* out) {
  int length = 0;
  for (const char* at = text; *at != '\0'; ++length) {
    unsigned char lead = static_cast<unsigned char>(*at);
    char32_t code_point = lead;
    int trail = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    if (trail > 0) code_point = lead & (0x7F >> (trail + 1));
    for (++at; trail > 0; --trail, ++at) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(*at) & 0x3F);
    }
    unsigned char byte = code_point < 0x80 ? static_cast<unsigned char>(code_point) : 0;
    for (const CodePage850Letter& letter : code_page_850_letters) {
      if (letter.code_point == code_point) byte = letter.byte;
    }
    if (byte == 0) return -1;
    if (out != nullptr) out[length] = static_cast<char>(byte);
  }
  return length;
}

#endif  // AVI_RELABEL_CLI_CODE_PAGE_850_H
