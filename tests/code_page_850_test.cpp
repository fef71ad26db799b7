// The letters of code_page_850_letters against the C library's own code page
// 850 (iconv's IBM850), so that a wrong byte in the table shows though no
// message uses that letter yet.
#include "cli/code_page_850.h"

#include <iconv.h>

#include <gtest/gtest.h>

namespace {

// The letter's UTF-8 form.
std::string utf8(char32_t code_point) {
  std::string text;
  text += static_cast<char>(0xC0 | (code_point >> 6));
  text += static_cast<char>(0x80 | (code_point & 0x3F));
  return text;
}

TEST(CodePage850, EachLetterHasTheByteIconvGivesIt) {
  iconv_t to_850 = iconv_open("IBM850", "UTF-8");
  ASSERT_NE(to_850, reinterpret_cast<iconv_t>(-1)) << "no IBM850 in this C library";
  for (const CodePage850Letter& letter : code_page_850_letters) {
    ASSERT_LT(letter.code_point, 0x800u);
    std::string text = utf8(letter.code_point);
    char* in = text.data();
    std::size_t in_left = text.size();
    char out[4];
    char* at = out;
    std::size_t out_left = sizeof out;
    ASSERT_NE(iconv(to_850, &in, &in_left, &at, &out_left), static_cast<std::size_t>(-1));
    ASSERT_EQ(at - out, 1) << "U+" << std::hex << letter.code_point;
    EXPECT_EQ(static_cast<unsigned char>(out[0]), letter.byte)
        << "U+" << std::hex << letter.code_point;
    char converted[2] = {};
    EXPECT_EQ(to_code_page_850(utf8(letter.code_point).c_str(), converted), 1);
    EXPECT_EQ(static_cast<unsigned char>(converted[0]), letter.byte);
  }
  iconv_close(to_850);
}

}  // namespace
