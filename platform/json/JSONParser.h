// The JSON reader: GetJSON parses a text into the object model of JSON.h.
//
// What is read
// - Parsing starts at the beginning of the text and stops after the first
//   complete value; whatever follows it is never looked at, so it cannot
//   give an error. A text of nothing but blanks and comments has no value:
//   GetJSON returns an empty pointer and raises nothing.
// - Blanks are space, tab, CR and LF. Comments, /* ... */ and // to the end
//   of the line, count as blanks.
// - Names must be strings; true, false and null are lower case; numbers
//   follow JSON's grammar -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
//   and keep their text (TJSONNumber). No trailing comma, no NaN.
// - A name that occurs twice in one object is refused.
// - Arrays and objects nest at most JSONMaxDepth deep (the top value
//   counts as the first level); deeper text is refused before the parser
//   goes further, so no text can exhaust the stack.
//
// Characters
// - With AUseUTF8 (the default) the text must be UTF-8: every byte sequence
//   the reader passes that is no well-formed UTF-8 character (stray
//   continuation bytes, overlong forms, encoded surrogates, beyond
//   U+10FFFF, cut off) gives "Invalid character" at its first byte. A UTF-8
//   byte order mark at the very start is skipped. Without AUseUTF8 every
//   byte is one ISO 8859-1 character, and strings come out as UTF-8 too.
// - In strings, \" \\ \/ \b \f \n \r \t and \uXXXX (either case of hex) are
//   resolved to UTF-8. A \u escape of a high surrogate directly followed by
//   one of a low surrogate gives the character they stand for together; a
//   surrogate escape without its partner gives U+FFFD (each one), and an
//   escape after a lone high surrogate is read on its own. \u0000 gives a
//   NUL byte.
// - A string must end on its line: a raw CR or LF in it, or the end of the
//   text, gives "string exceeds end of line". Any other raw control
//   character (below U+0020) in a string gives "Invalid character". DEL
//   and everything above it are taken as they are.
//
// Positions in messages
// - Lines and positions count from 1. A line ends at LF, CR LF or CR.
//   Positions count characters, not bytes (each byte without AUseUTF8); a
//   tab is one character. The byte order mark takes no position.
// - Tokeniser messages name the offending character; parser messages name
//   where the current token starts. For the end of the text that is the
//   place just after its last character.
//
// Texts in messages
// - A token is shown as written: strings with their quotes and escapes,
//   numbers and words as they stand, punctuation as its one character. A
//   number token runs over letters, digits, '_', '.', '+' and '-' after its
//   first character ('-' or a digit), so "01", "1.", "1e" and "0x1F" are
//   each one token that is no number. A word (true, false, null or any
//   other) starts with a letter or '_' and runs over letters, digits and
//   '_'.
// - The character of "Invalid character" is shown itself; a control
//   character, DEL, or a byte that starts no character is shown as \xHH
//   (two upper-case hex digits).
// - "Unterminated comment" shows the comment's first line from its "/*".
// - Every shown text is cut after JSONShownChars characters, "..." marking
//   the cut.
//
// Which message
// Tokeniser (EJSONScanner, no prefix):
//   "Invalid character at line %d, pos %d: '%s'": a character that starts
//     no token (e.g. ' + . # or a lone /); a bad escape (the character
//     after the backslash, or the first non-hex digit of \u); a raw control
//     character in a string; malformed UTF-8.
//   "string exceeds end of line %d": the line of a string that is not
//     closed on it.
//   "Unterminated comment at line %d, pos %d: '%s'": /* without */.
// Parser (EJSONParser, each after "Error at line %d, Pos %d: "):
//   "Unexpected EOF encountered.": the text ends where a value, a name, a
//     colon, a comma or a closing bracket is still due.
//   "Unexpected token (%s) encountered.": a token that cannot start a value
//     where one is due (a closing bracket after a comma, a comma, a colon,
//     an unknown word); in an object, a member followed by anything but
//     a comma or }.
//   "Expected colon (:), got token \"%s\".": a name not followed by a colon.
//   "Expected element name, got token \"%s\"": anything but a string where
//     a member name is due (after { or a comma in an object).
//   "Expected comma (,) or square bracket (]), got token \"%s\".": in an
//     array, an element followed by anything but a comma or ].
//   "Number is not an integer or real number: %s": a number token that
//     breaks the grammar.
//   "Nesting deeper than %d levels.": the bracket that opens level
//     JSONMaxDepth + 1.
// Object model (EJSON, no prefix):
//   "Duplicate object member: \"%s\"": the name given twice in one object,
//     as read (escapes resolved) and shown by the rule above; raised once
//     its second value is read.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "JSON.h"
#include "JSONScanner.h"
#include "JSONText.h"

// Raised for text that is not well-formed JSON.
class EJSONParser : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr int JSONMaxDepth = 512;

class TJSONParser {
 public:
  // ASource must outlive the parser.
  explicit TJSONParser(std::string_view ASource, bool AUseUTF8 = true);
  ~TJSONParser();

  // The first complete value of the text; empty when it holds none.
  TOwnedPtr<TJSONData> Parse();

 private:
  // Each starts at the current token, the value's first, and leaves the
  // value's last token current.
  TOwnedPtr<TJSONData> ParseValue(int ADepth);
  TOwnedPtr<TJSONData> ParseArray(int ADepth);
  TOwnedPtr<TJSONData> ParseObject(int ADepth);
  // The object of the pending members from AFirst on, which it takes over.
  TOwnedPtr<TJSONData> MakeObject(std::size_t AFirst);

  [[noreturn]] void Error(const std::string& AMessage) const;
  [[noreturn]] void TokenError(const char* AFormat) const;

  TJSONScanner FScanner;
  std::unique_ptr<detail::TJSONNames> FNames;
  // The members read so far of the objects being read, the innermost
  // object's last: an object is made once its size is known.
  std::vector<std::pair<const std::string*, TOwnedPtr<TJSONData>>> FPending;
};

// Parses AJSON (see above); the caller owns the result.
TOwnedPtr<TJSONData> GetJSON(std::string_view AJSON, bool AUseUTF8 = true);
