/*
 * Measures, encodes and displays UTF-8 text for the scanner and its messages. JSONShownText walks
 * its input by the lengths UTF8CharLength returns, and a length of 0 makes it escape a single byte
 * and go on with the next.
 */
#include "JSONText.h"

#include "SysUtils.h"

size_t UTF8CharLength(std::string_view AText, size_t APos) {
  if (APos >= AText.size()) return 0;
  const auto* LBytes = reinterpret_cast<const std::uint8_t*>(AText.data()) + APos;
  if (LBytes[0] < 0x80) return 1;
  char32_t LCode;
  return static_cast<size_t>(WellFormedUTF8(LBytes, AText.size() - APos, LCode));
}

void AppendUTF8(std::string& ADest, unsigned ACode) {
  if (ACode < 0x80) {
    ADest += static_cast<char>(ACode);
  } else if (ACode < 0x800) {
    ADest += static_cast<char>(0xC0 | (ACode >> 6));
    ADest += static_cast<char>(0x80 | (ACode & 0x3F));
  } else if (ACode < 0x10000) {
    // Six bits go into each continuation byte, the rest into the lead byte: 20AC becomes E2 82 AC.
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
    // Tested only while text remains, so a text of exactly JSONShownChars characters gets no dots.
    if (LChars == JSONShownChars) {
      LShown += "...";
      break;
    }
    const unsigned char C = static_cast<unsigned char>(AText[i]);
    const size_t LLength = UTF8CharLength(AText, i);
    // An escaped byte counts as one character towards the limit, although it adds four to the
    // output.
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
