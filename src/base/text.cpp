/*
 * Trims, checks, repairs, compares and cuts text, and converts bytes to hex digits and four hex
 * digits to a number. Trimming, checking and repairing all walk the text with decodeAt, whose
 * result is the number of bytes to step over, or 0 where no valid character starts, so the three
 * agree on what is valid. Nothing is kept between calls.
 */
#include "base/text.h"

#include <cstdint>

namespace zarmo {
namespace {

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at text[pos]. Returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decodeAt(std::string_view text, std::size_t pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // This byte is read unchecked, so pos must be below text.size(); `out` is written only on
  // success.
  std::uint8_t b0 = byte(pos);
  std::size_t length;
  char32_t value;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so with them excluded the range
    // check below needs no two-byte case.
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  out = value;
  return length;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t n = decodeAt(text, begin, c);
    if (n == 0 || !isUnicodeSpace(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c;
    std::size_t n = decodeAt(text, start, c);
    // The sequence must fill the whole gap up to `end`. For "a\x80" the step back lands on "a",
    // which decodes to 1 byte of 2, so trimming stops and the stray byte stays.
    if (n != end - start || !isUnicodeSpace(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string hexLower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Bytes are taken as unsigned, since a negative char would shift to a negative index into
  // `digits`.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    std::size_t n = decodeAt(text, pos, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken one survives; a
      // cut-off E2 82 becomes two replacement marks.
      ++pos;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

bool isValidUTF8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    std::size_t n = decodeAt(text, pos, c);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string cutUTF8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // For "aé" (3 bytes) and limit 2, `end` moves back from the second byte of "é" to 1, giving
  // "a…"; the mark's own bytes come on top of the limit.
  text.resize(end);
  return text + "…";
}

bool parseHex4(std::string_view text, unsigned& value) {
  if (text.size() < 4) return false;
  value = 0;
  for (char c : text.substr(0, 4)) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // "00e9" gives 14 * 16 + 9 = 233. A bad digit later in the text leaves the part read so far in
    // `value`, so it counts only when the result is true.
    value = value * 16 + digit;
  }
  return true;
}

}  // namespace zarmo
