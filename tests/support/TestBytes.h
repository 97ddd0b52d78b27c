// Byte-string helpers shared by the tests: build bytes from numbers, and show
// bytes as hex so that a failing comparison says which byte differs.
// Header-only, like the rest of support/ that the platform tests link too:
// the socket layer's TIdBytes is named by the tests that use it, as T.
#pragma once

#include <initializer_list>
#include <string>

namespace testbytes {

// Bytes({5, 0}) as a string; Bytes<TIdBytes>({5, 0}) as the library's bytes.
template <class T = std::string>
T Bytes(std::initializer_list<int> AValues) {
  T LResult;
  for (int V : AValues) LResult.push_back(static_cast<typename T::value_type>(V));
  return LResult;
}

// The bytes of a text in another container: BytesOf<TIdBytes>("GET").
template <class T>
T BytesOf(const std::string& AText) {
  return T(AText.begin(), AText.end());
}

// "05 00 ff": two lower-case digits a byte, ASeparator between. With no
// separator and upper-case digits it is the form Tor's control port takes.
inline std::string Hex(const std::string& ABytes, const std::string& ASeparator = " ",
                       bool AUpperCase = false) {
  const char* Digits = AUpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string LResult;
  for (unsigned char C : ABytes) {
    if (!LResult.empty()) LResult += ASeparator;
    LResult += Digits[C >> 4];
    LResult += Digits[C & 15];
  }
  return LResult;
}

}  // namespace testbytes
