// UTF-8 decoding for the text drawing functions.
#ifndef RGBMATRIX_UTF8_INTERNAL_H
#define RGBMATRIX_UTF8_INTERNAL_H

#include <stdint.h>

namespace rgb_matrix {

// Drawn for a code point a font does not have, and returned for a multi-byte
// sequence cut short by the end of the text.
static const uint32_t kUnicodeReplacementCodepoint = 0xFFFD;

// Decodes the code point at `it` and leaves `it` behind the bytes it used.
// Overlong forms and surrogates are not checked; 5- and 6-byte forms give
// values up to 31 bits; a stray continuation byte or 0xFE/0xFF stands for
// itself and swallows the byte after it. Never steps over a NUL byte: a
// sequence cut short by it yields kUnicodeReplacementCodepoint (a stray byte
// right before it yields itself) and leaves `it` on the NUL.
// REQUIRES: *it is not the terminating NUL.
template <typename ByteIterator>
uint32_t utf8_next_codepoint(ByteIterator &it) {
  const uint8_t lead = static_cast<uint8_t>(*it++);
  if (lead < 0x80) return lead;

  int continuation_bytes;
  uint32_t codepoint;
  if (lead < 0xC0 || lead >= 0xFE) {
    if (*it != 0) ++it;
    return lead;
  } else if (lead < 0xE0) {
    continuation_bytes = 1;
    codepoint = lead & 0x1F;
  } else if (lead < 0xF0) {
    continuation_bytes = 2;
    codepoint = lead & 0x0F;
  } else if (lead < 0xF8) {
    continuation_bytes = 3;
    codepoint = lead & 0x07;
  } else if (lead < 0xFC) {
    continuation_bytes = 4;
    codepoint = lead & 0x03;
  } else {
    continuation_bytes = 5;
    codepoint = lead & 0x01;
  }
  for (int i = 0; i < continuation_bytes; ++i) {
    const uint8_t byte = static_cast<uint8_t>(*it);
    if (byte == 0) return kUnicodeReplacementCodepoint;
    codepoint = (codepoint << 6) | (byte & 0x3F);
    ++it;
  }
  return codepoint;
}

}  // namespace rgb_matrix

#endif  // RGBMATRIX_UTF8_INTERNAL_H
