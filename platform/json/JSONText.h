// UTF-8 helpers shared by the units of the JSON reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How many characters of a text a message shows.
inline constexpr int JSONShownChars = 32;

// Length of the UTF-8 character at APos of AText, or 0 when the bytes there
// are no well-formed character (stray continuation bytes, overlong forms,
// encoded surrogates, beyond U+10FFFF, cut off by the end of AText).
size_t UTF8CharLength(std::string_view AText, size_t APos);

// Appends code point ACode (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUTF8(std::string& ADest, unsigned ACode);

// AText (UTF-8) as a message shows it: control characters, DEL and bytes
// that start no character as \xHH (two upper-case hex digits), everything
// else as it is; cut after JSONShownChars characters, "..." marking the cut.
std::string JSONShownText(std::string_view AText);
