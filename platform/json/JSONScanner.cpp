/*
 * Cuts a JSON source into tokens on demand. Each FetchToken call skips blanks and comments, notes
 * where the token starts and lets its first character pick the scan routine. FPos, FLine and
 * FLineStart form the cursor that these routines move, while the FToken fields keep the start of
 * the current token for position queries. Malformed text raises EJSONScanner, but a malformed
 * number or an unknown word still comes back as a token, for the caller to judge.
 */
#include "JSONScanner.h"

#include "JSON.h"
#include "JSONConsts.h"
#include "JSONText.h"
#include "SysUtils.h"

namespace {

bool IsWordStart(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '_';
}

bool IsWordChar(char C) {
  return IsWordStart(C) || (C >= '0' && C <= '9');
}

// What a number token runs over: everything that could belong to a number
// or make a near miss of one ("01", "1.e5", "0x1F", "1-2"), so a near miss
// is reported as a whole instead of as a number and a stray rest.
bool IsNumberChar(char C) {
  return IsWordChar(C) || C == '.' || C == '+' || C == '-';
}

bool IsLineBreak(char C) {
  return C == '\n' || C == '\r';
}

// The four hex digits at APos as a number, or false.
bool TryHex4(std::string_view AText, size_t APos, unsigned& ACode) {
  // Fails quietly where ReadHex4 raises, so that ScanEscape can look ahead at a second escape and
  // still leave it unread.
  if (APos + 4 > AText.size()) return false;
  ACode = 0;
  for (size_t K = 0; K < 4; ++K) {
    const int H = HexDigitValue(AText[APos + K]);
    if (H < 0) return false;
    ACode = ACode * 16 + static_cast<unsigned>(H);
  }
  return true;
}

constexpr unsigned ReplacementCharacter = 0xFFFD;

}  // namespace

// FLineStart moves past the mark together with FPos, so the first real character is still in
// column 1.
TJSONScanner::TJSONScanner(std::string_view ASource, bool AUseUTF8) : FSource(ASource), FUseUTF8(AUseUTF8) {
  // A byte order mark is no character of the text.
  if (FUseUTF8 && FSource.substr(0, 3) == "\xEF\xBB\xBF") FPos = FLineStart = 3;
  FTokenStart = FTokenLineStart = FPos;
}

TJSONToken TJSONScanner::FetchToken() {
  SkipBlanksAndComments();
  // Taken only after the skipping, because CurTokenText and CurColumn measure from here.
  FTokenStart = FPos;
  FTokenLine = FLine;
  FTokenLineStart = FLineStart;
  if (FPos >= FSource.size()) return FToken = tkEOF;
  const char C = FSource[FPos];
  switch (C) {
    case '{':
      ++FPos;
      return FToken = tkCurlyBraceOpen;
    case '}':
      ++FPos;
      return FToken = tkCurlyBraceClose;
    case '[':
      ++FPos;
      return FToken = tkSquaredBraceOpen;
    case ']':
      ++FPos;
      return FToken = tkSquaredBraceClose;
    case ',':
      ++FPos;
      return FToken = tkComma;
    case ':':
      ++FPos;
      return FToken = tkColon;
    case '"':
      ScanString();
      return FToken = tkString;
    default:
      break;
  }
  // A sign or digit commits to a number token, even for "-abc"; FNumberValid carries the verdict.
  // A leading '+' or '.' does not get here and is an invalid character.
  if (C == '-' || (C >= '0' && C <= '9')) {
    ScanNumber();
    return FToken = tkNumber;
  }
  if (IsWordStart(C)) {
    ScanWord();
    return FToken;
  }
  // Does not return, so this path needs no token.
  InvalidCharacter(FPos);
}

size_t TJSONScanner::NewLine(size_t APos) {
  // CR LF must count as one break, or FLine would run ahead. With CR at offset 5 and LF at 6, the
  // next line starts at 7. FPos is left to the caller, since SkipBlockComment scans with its own
  // offset.
  if (FSource[APos] == '\r' && APos + 1 < FSource.size() && FSource[APos + 1] == '\n') ++APos;
  ++FLine;
  FLineStart = APos + 1;
  return APos + 1;
}

void TJSONScanner::SkipBlanksAndComments() {
  const size_t n = FSource.size();
  while (FPos < n) {
    const char C = FSource[FPos];
    if (C == ' ' || C == '\t') {
      ++FPos;
    } else if (IsLineBreak(C)) {
      FPos = NewLine(FPos);
    } else if (C == '/' && FPos + 1 < n && FSource[FPos + 1] == '*') {
      SkipBlockComment();
    } else if (C == '/' && FPos + 1 < n && FSource[FPos + 1] == '/') {
      SkipLineComment();
    } else {
      // A lone '/' stops here too and is then rejected by FetchToken.
      return;
    }
  }
}

void TJSONScanner::SkipBlockComment() {
  // NewLine moves FLine and FLineStart during the scan, so the opening position is saved for the
  // message about a comment that never ends.
  const size_t LStart = FPos;
  const int LStartLine = FLine;
  const size_t LStartLineStart = FLineStart;
  const size_t n = FSource.size();
  size_t p = FPos + 2;
  while (p < n) {
    const char C = FSource[p];
    if (C == '*' && p + 1 < n && FSource[p + 1] == '/') {
      FPos = p + 2;
      return;
    }
    if (IsLineBreak(C)) {
      p = NewLine(p);
      continue;
    }
    const size_t LLength = CharLength(p);
    if (LLength == 0) InvalidCharacter(p);
    p += LLength;
  }
  // The message quotes no more than the first line of the comment.
  size_t LLineEnd = LStart;
  while (LLineEnd < n && !IsLineBreak(FSource[LLineEnd])) ++LLineEnd;
  throw EJSONScanner(FormatArgs(SErrUnterminatedComment, LStartLine, ColumnOf(LStartLineStart, LStart),
                                Shown(FSource.substr(LStart, LLineEnd - LStart))));
}

void TJSONScanner::SkipLineComment() {
  const size_t n = FSource.size();
  size_t p = FPos + 2;
  while (p < n && !IsLineBreak(FSource[p])) {
    const size_t LLength = CharLength(p);
    if (LLength == 0) InvalidCharacter(p);
    p += LLength;
  }
  // The line break stays unread, so that SkipBlanksAndComments counts it through NewLine.
  FPos = p;
}

void TJSONScanner::ScanString() {
  const size_t n = FSource.size();
  FValue.clear();
  size_t p = FPos + 1;
  // Plain characters are copied in runs, not one by one.
  size_t LRun = p;
  // The bytes from LRun up to p are accepted but not yet in FValue. Whatever appends something
  // else must flush them first and restart the run behind it.
  for (;;) {
    if (p >= n) OpenString();
    const unsigned char C = static_cast<unsigned char>(FSource[p]);
    if (C >= 0x20 && C < 0x80 && C != '"' && C != '\\') {
      ++p;
      continue;
    }
    if (C == '"') {
      FValue.append(FSource, LRun, p - LRun);
      FPos = p + 1;
      return;
    }
    if (C == '\\') {
      FValue.append(FSource, LRun, p - LRun);
      p = ScanEscape(p);
      LRun = p;
      continue;
    }
    // Has to come before the control character test, which would otherwise report a line break as
    // an invalid character instead of an open string.
    if (IsLineBreak(static_cast<char>(C))) OpenString();
    if (C < 0x20) InvalidCharacter(p);
    if (FUseUTF8) {
      const size_t LLength = CharLength(p);
      if (LLength == 0) InvalidCharacter(p);
      p += LLength;
    } else {
      // An ISO 8859-1 byte equals its code point but takes two bytes in UTF-8: E9 becomes C3 A9.
      // It therefore cannot be part of a copied run.
      FValue.append(FSource, LRun, p - LRun);
      AppendUTF8(FValue, C);
      LRun = ++p;
    }
  }
}

// Appends the resolved character to FValue, so the caller must have flushed its pending run
// before.
size_t TJSONScanner::ScanEscape(size_t APos) {
  const size_t q = APos + 1;
  if (q >= FSource.size() || IsLineBreak(FSource[q])) OpenString();
  switch (FSource[q]) {
    case '"':
      FValue += '"';
      return q + 1;
    case '\\':
      FValue += '\\';
      return q + 1;
    case '/':
      FValue += '/';
      return q + 1;
    case 'b':
      FValue += '\b';
      return q + 1;
    case 'f':
      FValue += '\f';
      return q + 1;
    case 'n':
      FValue += '\n';
      return q + 1;
    case 'r':
      FValue += '\r';
      return q + 1;
    case 't':
      FValue += '\t';
      return q + 1;
    case 'u':
      break;
    default:
      InvalidCharacter(q);
  }
  unsigned LCode = ReadHex4(q + 1);
  size_t LNext = q + 5;
  if (LCode >= 0xD800 && LCode <= 0xDBFF) {
    // A high surrogate joins the low one escaped right after it. Alone, it
    // stands for no character and becomes U+FFFD; an escape after it that
    // is no low surrogate is read on its own.
    unsigned LLow = 0;
    if (LNext + 1 < FSource.size() && FSource[LNext] == '\\' && FSource[LNext + 1] == 'u' &&
        TryHex4(FSource, LNext + 2, LLow) && LLow >= 0xDC00 && LLow <= 0xDFFF) {
      // Each surrogate carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      LCode = 0x10000 + ((LCode - 0xD800) << 10) + (LLow - 0xDC00);
      LNext += 6;
    } else {
      LCode = ReplacementCharacter;
    }
  } else if (LCode >= 0xDC00 && LCode <= 0xDFFF) {
    // A low surrogate without a high one before it; AppendUTF8 must not be given surrogates.
    LCode = ReplacementCharacter;
  }
  AppendUTF8(FValue, LCode);
  return LNext;
}

unsigned TJSONScanner::ReadHex4(size_t APos) const {
  unsigned LCode = 0;
  for (size_t i = APos; i < APos + 4; ++i) {
    // A string that ends within the digits is reported as open, any other wrong character at its
    // own place.
    if (i >= FSource.size() || IsLineBreak(FSource[i])) OpenString();
    const int H = HexDigitValue(FSource[i]);
    if (H < 0) InvalidCharacter(i);
    LCode = LCode * 16 + static_cast<unsigned>(H);
  }
  return LCode;
}

void TJSONScanner::ScanNumber() {
  size_t p = FPos;
  while (p < FSource.size() && IsNumberChar(FSource[p])) ++p;
  // The outcome is stored, not raised, and the whole run is consumed either way.
  FNumberValid = IsJSONNumber(FSource.substr(FPos, p - FPos));
  FPos = p;
}

void TJSONScanner::ScanWord() {
  size_t p = FPos;
  while (p < FSource.size() && IsWordChar(FSource[p])) ++p;
  const std::string_view LWord = FSource.substr(FPos, p - FPos);
  FPos = p;
  // The whole word must match, case included: "True" and "nullable" are identifiers.
  if (LWord == "true")
    FToken = tkTrue;
  else if (LWord == "false")
    FToken = tkFalse;
  else if (LWord == "null")
    FToken = tkNull;
  else
    FToken = tkIdentifier;
}

size_t TJSONScanner::CharLength(size_t APos) const {
  return FUseUTF8 ? UTF8CharLength(FSource, APos) : 1;
}

int TJSONScanner::ColumnOf(size_t ALineStart, size_t APos) const {
  if (!FUseUTF8) return static_cast<int>(APos - ALineStart) + 1;
  // Characters, not bytes: every byte but a UTF-8 continuation byte starts
  // one. The text before APos has been checked already.
  int LColumn = 1;
  // For a two-byte character at the line start, the character after it has offset 2 but column 2,
  // not 3.
  for (size_t i = ALineStart; i < APos; ++i) {
    if ((static_cast<unsigned char>(FSource[i]) & 0xC0) != 0x80) ++LColumn;
  }
  return LColumn;
}

std::string TJSONScanner::Shown(std::string_view AText) const {
  if (FUseUTF8) return JSONShownText(AText);
  // One more character than is shown tells whether the text is cut.
  std::string LUTF8;
  for (char C : AText.substr(0, JSONShownChars + 1)) AppendUTF8(LUTF8, static_cast<unsigned char>(C));
  return JSONShownText(LUTF8);
}

// APos must lie on the line FLine counts, since the column is measured from FLineStart. A byte
// that starts no character is shown alone.
void TJSONScanner::InvalidCharacter(size_t APos) const {
  const size_t LLength = CharLength(APos);
  throw EJSONScanner(FormatArgs(SErrInvalidCharacter, FLine, ColumnOf(FLineStart, APos),
                                Shown(FSource.substr(APos, LLength == 0 ? 1 : LLength))));
}

// A string cannot span lines, so FLine is still the line where it began.
void TJSONScanner::OpenString() const {
  throw EJSONScanner(FormatArgs(SErrOpenString, FLine));
}
