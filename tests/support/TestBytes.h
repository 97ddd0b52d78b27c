// Byte-string helpers shared by the tests: build bytes from numbers, and show
// bytes as hex so that a failing comparison says which byte differs.
// Header-only, like the rest of support/ that the platform tests link too.
#pragma once

#include <initializer_list>
#include <string>

namespace testbytes {

inline std::string Bytes(std::initializer_list<int> AValues) {
  std::string LResult;
  for (int V : AValues) LResult.push_back(static_cast<char>(V));
  return LResult;
}

// "05 00 ff": two lower-case digits a byte, blanks between.
inline std::string Hex(const std::string& ABytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string LResult;
  for (unsigned char C : ABytes) {
    if (!LResult.empty()) LResult += ' ';
    LResult += Digits[C >> 4];
    LResult += Digits[C & 15];
  }
  return LResult;
}

}  // namespace testbytes
