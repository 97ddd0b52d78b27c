// The text forms of Tor's control protocol: quoted strings with their C
// escapes, the KEY=VALUE tokens of a reply line, and the plain words and
// lines of the values that GETINFO gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace detail {
// AValue as the inside of a quoted string of the control protocol: a
// backslash before each double quote and each backslash.
std::string TorControlEscape(const std::string& AValue);

// One token of a reply line: KEY=VALUE, or a bare word (Key empty). Quoted
// values lose their quotes and have their C escapes decoded.
struct TTorToken {
  std::string Key;
  std::string Value;
};
std::vector<TTorToken> SplitTorLine(std::string_view AText);
// The value of AKey among ATokens; none when absent.
std::optional<std::string> TorTokenValue(const std::vector<TTorToken>& ATokens, std::string_view AKey);
// The inside of a quoted string with its C escapes (\" \\ \' \n \t \r, octal
// \ooo, \xHH) decoded to bytes.
std::string TorUnescape(std::string_view AText);

// The value of one hexadecimal digit in either case; -1 for anything else.
int TorHexValue(char c);
// The lines of AText split at LF; an empty text is one empty line.
std::vector<std::string> SplitTorLines(const std::string& AText);
// The words of ALine between blanks; runs of blanks make no empty words.
std::vector<std::string> SplitTorWords(const std::string& ALine);
}  // namespace detail
