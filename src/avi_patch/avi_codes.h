#ifndef AVI_RELABEL_AVI_PATCH_AVI_CODES_H
#define AVI_RELABEL_AVI_PATCH_AVI_CODES_H

#include <array>
#include <cstddef>
#include <cstdint>

/// A four-character codec code as it stands in the file: first letter at the lowest offset.
/// Compared and written as bytes, never as a number, so byte order plays no part.
using FourCC = std::array<char, 4>;

/// The codes that mark a stream as DivX-coded, in the order they are tried.
constexpr FourCC accepted_codes[] = {
    {'D', 'I', 'V', 'X'},
    {'D', 'X', '5', '0'},
};

/// The code written over both fields of a DivX file.
constexpr FourCC replacement_code = {'X', 'V', 'I', 'D'};

/// Where the first stream header's handler code (fccHandler) lies in the usual AVI layout.
constexpr std::uint64_t handler_code_offset = 112;

/// Where the first stream's bitmap compression code (biCompression) lies in the usual AVI layout.
constexpr std::uint64_t compression_code_offset = 188;

static_assert(handler_code_offset + sizeof(FourCC) <= compression_code_offset,
              "the handler code must lie before the compression code, apart from it: the "
              "span from one to the other is read and written as one piece");

/// The code span: the bytes from the start of the handler code to the end of the
/// compression code, read in one read and, with both codes replaced, written in one write.
constexpr std::size_t code_span_length =
    compression_code_offset + sizeof(FourCC) - handler_code_offset;

/// Where the compression code lies in the code span.
constexpr std::size_t compression_code_in_span = compression_code_offset - handler_code_offset;

/// Returns true when code equals one of accepted_codes exactly (case-sensitive).
inline bool is_accepted_code(const FourCC& code) {
  for (const FourCC& accepted : accepted_codes) {
    if (code == accepted) return true;
  }
  return false;
}

#endif  // AVI_RELABEL_AVI_PATCH_AVI_CODES_H
