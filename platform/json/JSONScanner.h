// The tokeniser of the JSON reader: splits a text into tokens, skipping
// blanks and comments, and resolves string escapes to UTF-8. JSONParser.h
// describes the rules the reader follows as a whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "SysUtils.h"

// Raised for text that is no token at all.
class EJSONScanner : public Exception {
 public:
  using Exception::Exception;
};

enum TJSONToken {
  tkEOF,
  tkString,
  tkNumber,
  tkTrue,
  tkFalse,
  tkNull,
  tkIdentifier,  // a word that is none of true, false, null
  tkComma,
  tkColon,
  tkCurlyBraceOpen,
  tkCurlyBraceClose,
  tkSquaredBraceOpen,
  tkSquaredBraceClose,
};

class TJSONScanner {
 public:
  // ASource must outlive the scanner. AUseUTF8: the text is UTF-8 (checked);
  // otherwise every byte is one character of ISO 8859-1.
  TJSONScanner(std::string_view ASource, bool AUseUTF8);

  // Reads the next token and returns it; at the end of the text tkEOF, as
  // often as asked.
  TJSONToken FetchToken();

  TJSONToken CurToken() const { return FToken; }
  // The current token as written in the source (empty for tkEOF).
  std::string_view CurTokenText() const { return FSource.substr(FTokenStart, FPos - FTokenStart); }
  // The value of a string token: escapes resolved, UTF-8.
  const std::string& CurTokenString() const { return FValue; }
  // For a number token: whether its text follows the number grammar.
  bool CurTokenIsValidNumber() const { return FNumberValid; }
  // Where the current token starts, both from 1; for tkEOF the place just
  // after the last character.
  int CurLine() const { return FTokenLine; }
  int CurColumn() const { return ColumnOf(FTokenLineStart, FTokenStart); }

  // Source text AText as a message shows it (JSONShownText), read as
  // ISO 8859-1 without UTF-8.
  std::string Shown(std::string_view AText) const;

 private:
  void SkipBlanksAndComments();
  void SkipBlockComment();
  void SkipLineComment();
  void ScanString();
  // Resolves the escape whose backslash is at FPos; returns the offset just
  // after it.
  size_t ScanEscape(size_t APos);
  // The four hex digits at APos, or raises.
  unsigned ReadHex4(size_t APos) const;
  void ScanNumber();
  void ScanWord();
  // Steps over the line break at APos (LF, CR LF or CR alone).
  size_t NewLine(size_t APos);

  // Length of the character at APos: 1 for ASCII, the UTF-8 sequence
  // length, or 0 for a byte that starts no valid UTF-8 character.
  size_t CharLength(size_t APos) const;
  int ColumnOf(size_t ALineStart, size_t APos) const;
  [[noreturn]] void InvalidCharacter(size_t APos) const;
  [[noreturn]] void OpenString() const;

  std::string_view FSource;
  bool FUseUTF8;
  size_t FPos = 0;
  int FLine = 1;
  size_t FLineStart = 0;

  TJSONToken FToken = tkEOF;
  size_t FTokenStart = 0;
  int FTokenLine = 1;
  size_t FTokenLineStart = 0;
  bool FNumberValid = false;
  // Reused from token to token, so a string costs no allocation once the
  // buffer has grown to the longest one.
  std::string FValue;
};
