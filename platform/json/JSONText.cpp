/*
 * Checks, writes and displays UTF-8 one character at a time. JSONShownText steps through a text by
 * UTF8CharLength, whose 0 marks a byte to be shown in hex, while AppendUTF8 encodes without
 * checking its code point.
 */
#include "JSONText.h"

size_t UTF8CharLength(std::string_view AText, size_t APos) {
  // Bytes past the end read as 0, which no tail range accepts, so a sequence cut short yields 0.
  const auto LByte = [&](size_t K) -> unsigned {
    return APos + K < AText.size() ? static_cast<unsigned char>(AText[APos + K]) : 0u;
  };
  const auto LTail = [&](size_t K, unsigned ALow = 0x80, unsigned AHigh = 0xBF) {
    return LByte(K) >= ALow && LByte(K) <= AHigh;
  };
  const unsigned B = LByte(0);
  if (B < 0x80) return 1;
  if (B >= 0xC2 && B <= 0xDF) return LTail(1) ? 2 : 0;
  // The narrower second byte after E0 and F0 shuts out overlong forms, after ED surrogates, and
  // after F4 anything beyond U+10FFFF.
  if (B == 0xE0) return LTail(1, 0xA0) && LTail(2) ? 3 : 0;
  if (B == 0xED) return LTail(1, 0x80, 0x9F) && LTail(2) ? 3 : 0;
  if (B >= 0xE1 && B <= 0xEF) return LTail(1) && LTail(2) ? 3 : 0;
  if (B == 0xF0) return LTail(1, 0x90) && LTail(2) && LTail(3) ? 4 : 0;
  if (B >= 0xF1 && B <= 0xF3) return LTail(1) && LTail(2) && LTail(3) ? 4 : 0;
  if (B == 0xF4) return LTail(1, 0x80, 0x8F) && LTail(2) && LTail(3) ? 4 : 0;
  return 0;
}

void AppendUTF8(std::string& ADest, unsigned ACode) {
  if (ACode < 0x80) {
    ADest += static_cast<char>(ACode);
  } else if (ACode < 0x800) {
    ADest += static_cast<char>(0xC0 | (ACode >> 6));
    ADest += static_cast<char>(0x80 | (ACode & 0x3F));
  } else if (ACode < 0x10000) {
    // Six bits go into each tail byte: U+20AC becomes E2 82 AC.
    ADest += static_cast<char>(0xE0 | (ACode >> 12));
    ADest += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
    ADest += static_cast<char>(0x80 | (ACode & 0x3F));
  } else {
    ADest += static_cast<char>(0xF0 | (ACode >> 18));
    ADest += static_cast<char>(0x80 | ((ACode >> 12) & 0x3F));
    ADest += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
    ADest += static_cast<char>(0x80 | (ACode & 0x3F));
  }
}

std::string JSONShownText(std::string_view AText) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string LShown;
  int LChars = 0;
  size_t i = 0;
  while (i < AText.size()) {
    // Tested only while text remains, so exactly 32 characters get no dots.
    if (LChars == JSONShownChars) {
      LShown += "...";
      break;
    }
    const unsigned char C = static_cast<unsigned char>(AText[i]);
    const size_t LLength = UTF8CharLength(AText, i);
    // Only one byte is consumed here, so the bytes after a broken lead byte are judged afresh.
    if (C < 0x20 || C == 0x7F || LLength == 0) {
      LShown += "\\x";
      LShown += Hex[C >> 4];
      LShown += Hex[C & 0xF];
      ++i;
    } else {
      LShown.append(AText, i, LLength);
      i += LLength;
    }
    ++LChars;
  }
  return LShown;
}
