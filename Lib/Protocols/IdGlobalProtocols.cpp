/*
 * Splits and rebuilds header values, resolves paths, wraps text, reads HTML meta tags and converts
 * stream text by charset name. SplitHeaderSubItems turns parameters into "name=value" strings,
 * with a number that records whether the value was quoted; the replace and remove functions write
 * them back through AppendHeaderSubItem and QuoteValue. The functions that take a content type
 * find its charset with the same splitter and pass it to CharsetToEncoding, which falls back to
 * the 8-bit encoding. ParseMetaHTTPEquiv loads the whole stream as text and lets a TMetaScanner
 * walk over it once.
 */
#include "IdGlobalProtocols.h"

#include <cstddef>

// The splitter and QuoteValue both build on these character sets, so a change in the length of one
// stops the build.
static_assert(QuoteSpecials[QuoteRFC822].size() == 12 && QuoteSpecials[QuoteMIME].size() == 15 &&
              QuoteSpecials[QuoteHTTP].size() == 19);

bool HasLineBreakOrNul(std::string_view AText) {
  // The length 3 is given because a view made from the literal alone would end before the NUL.
  return AText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

namespace {

bool IsBlankOrControl(char C) {
  // Without the cast, bytes above 0x7F would be negative where char is signed and would count as
  // blanks.
  return static_cast<unsigned char>(C) <= ' ';
}

bool EndsWith(const std::string& S, const std::string& ASuffix) {
  return S.size() >= ASuffix.size() && S.compare(S.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0;
}

// Every character that cannot stand in an unquoted parameter value.
std::string QuoteBreakChars(TIdHeaderQuotingType AQuoteType) {
  // Used on both sides: QuoteValue puts quotes around a value that holds one of these characters,
  // and SplitHeaderSubItems ends a bare value at one. What is written bare is therefore read back
  // whole.
  std::string LChars = CharRange('\0', ' ');
  LChars += QuoteSpecials[AQuoteType];
  LChars += '\x7f';
  return LChars;
}

// Writes one parameter value, in double quotes when its characters need
// them or when it was quoted before.
std::string QuoteValue(const std::string& AValue, bool AWasQuoted, TIdHeaderQuotingType AQuoteType) {
  // An empty value cannot be written bare ("name=" is not a valid
  // parameter), so one that came in quoted goes out as "".
  if (AValue.empty()) return AWasQuoted ? "\"\"" : "";
  // These get a backslash in front, which the splitter takes off again: the value a"b is written
  // as "a\"b".
  std::string LEscape = "\"\\";
  // With the other quoting types a CR goes out without a backslash, but it still forces quotes
  // through LForce.
  if (AQuoteType == QuoteRFC822 || AQuoteType == QuoteMIME) LEscape += '\r';
  const std::string LForce = QuoteBreakChars(AQuoteType);
  std::string LOut;
  LOut.reserve(AValue.size() + 2);
  bool LNeedQuotes = AWasQuoted;
  for (char C : AValue) {
    if (LEscape.find(C) != std::string::npos) {
      LOut += '\\';
      LNeedQuotes = true;
    } else if (LForce.find(C) != std::string::npos) {
      LNeedQuotes = true;
    }
    LOut += C;
  }
  if (!LNeedQuotes) return LOut;
  return '"' + LOut + '"';
}

}  // namespace

// ---- Header values

std::string ExtractHeaderItem(const std::string& AHeaderLine) {
  // "text/html; charset=utf-8" gives "text/html"; a line without a semicolon is returned whole,
  // trimmed.
  const std::string::size_type LPos = AHeaderLine.find(';');
  return Trim(LPos == std::string::npos ? AHeaderLine : AHeaderLine.substr(0, LPos));
}

// Appends to AItems without clearing it first. Each round reads a name up to "=" and then a quoted
// or a bare value. For text/plain; charset="utf-8"; format=flowed the items are charset=utf-8 with
// number 1 and format=flowed with number 0. The main item before the first semicolon is not
// listed.
void SplitHeaderSubItems(std::string AHeaderLine, TStrings* AItems, TIdHeaderQuotingType AQuoteType) {
  if (!AItems) return;
  const std::string& S = AHeaderLine;
  const std::size_t n = S.size();
  // The value is walked with a cursor instead of cutting the remainder off
  // piece by piece, so long parameter lists stay linear.
  std::size_t i = S.find(';');
  if (i == std::string::npos) return;
  ++i;
  const std::string LBreak = QuoteBreakChars(AQuoteType);
  while (i < n) {
    while (i < n && IsBlankOrControl(S[i])) ++i;
    if (i >= n) break;
    std::string LName;
    const std::size_t LEq = S.find('=', i);
    // With no "=" left, the rest counts as a name with an empty value, which the check at the end
    // of the round drops.
    if (LEq == std::string::npos) {
      LName = Trim(S.substr(i));
      i = n;
    } else {
      LName = Trim(S.substr(i, LEq - i));
      i = LEq + 1;
    }
    while (i < n && IsBlankOrControl(S[i])) ++i;

    std::string LValue;
    bool LQuoted = false;
    if (i < n && S[i] == '"') {
      LQuoted = true;
      ++i;
      std::string LText;
      bool LClosed = false;
      std::size_t j = i;
      while (j < n) {
        const char C = S[j];
        // The character after a backslash is taken as it is, so an escaped quote does not close
        // the value.
        if (C == '\\' && j + 1 < n) {
          LText += S[j + 1];
          j += 2;
        } else if (C == '"') {
          LClosed = true;
          ++j;
          break;
        } else {
          LText += C;
          ++j;
        }
      }
      // Without its closing quote the value is dropped; either way the rest
      // of this parameter is skipped.
      if (LClosed) {
        LValue = std::move(LText);
        i = j;
      }
      // After a closed value the search starts behind the quote, so semicolons inside the quotes
      // do not split it. Without a closing quote i still stands just behind the opening one, and
      // the next parameter starts after the first semicolon found from there.
      const std::size_t LSemi = S.find(';', i);
      i = LSemi == std::string::npos ? n : LSemi + 1;
    } else {
      // FindFirstOf counts positions from 1 and gives 0 when it finds nothing, while i counts from
      // 0; hence the + 1 here and the - 1 below.
      const int LBreakPos = FindFirstOf(LBreak, S, -1, static_cast<int>(i) + 1);
      if (LBreakPos == 0) {
        LValue = S.substr(i);
        i = n;
      } else {
        const std::size_t k = static_cast<std::size_t>(LBreakPos) - 1;
        LValue = S.substr(i, k - i);
        // A stray break character other than ";" is left for the next round.
        i = S[k] == ';' ? k + 1 : k;
      }
    }
    // An empty value is kept if it came in quotes (name="") and dropped if it was bare (name=).
    if (!LName.empty() && (!LValue.empty() || LQuoted)) {
      const int LIndex = AItems->Add(LName + "=" + LValue);
      // AppendHeaderSubItem reads this number back to quote the value as it was.
      AItems->PutNumber(LIndex, LQuoted ? 1 : 0);
    }
  }
}

std::string ExtractHeaderSubItem(const std::string& AHeaderLine, const std::string& ASubItem,
                                 TIdHeaderQuotingType AQuoteType) {
  TStringList LItems;
  SplitHeaderSubItems(AHeaderLine, &LItems, AQuoteType);
  const int LIndex = IdIndexOfName(&LItems, ASubItem, false);
  // A missing parameter and one with an empty quoted value both give an empty string; the caller
  // cannot tell them apart here.
  return LIndex >= 0 ? IdValueFromIndex(&LItems, LIndex) : std::string();
}

namespace {
// "; NAME=VALUE" for item AIndex of a split header value, quoted as it was
// (or as its characters need).
void AppendHeaderSubItem(std::string& VResult, TStringList& AItems, int AIndex,
                         TIdHeaderQuotingType AQuoteType) {
  VResult += "; ";
  VResult += AItems.GetName(AIndex);
  VResult += '=';
  VResult += QuoteValue(IdValueFromIndex(&AItems, AIndex), AItems.GetNumber(AIndex) != 0, AQuoteType);
}
}  // namespace

std::string ReplaceHeaderSubItem(const std::string& AHeaderLine, const std::string& ASubItem,
                                 const std::string& AValue, TIdHeaderQuotingType AQuoteType) {
  std::string LOld;
  return ReplaceHeaderSubItem(AHeaderLine, ASubItem, AValue, LOld, AQuoteType);
}

std::string ReplaceHeaderSubItem(const std::string& AHeaderLine, const std::string& ASubItem,
                                 const std::string& AValue, std::string& VOld,
                                 TIdHeaderQuotingType AQuoteType) {
  // Replacing charset by "utf-8" in "text/plain; charset=us-ascii" gives "text/plain;
  // charset=utf-8" and sets VOld to "us-ascii". VOld is empty when the parameter was not there.
  TStringList LItems;
  SplitHeaderSubItems(AHeaderLine, &LItems, AQuoteType);
  const int LIndex = IdIndexOfName(&LItems, ASubItem, false);
  VOld = LIndex >= 0 ? IdValueFromIndex(&LItems, LIndex) : std::string();

  const std::string LValue = Trim(AValue);
  // An empty or blank new value means removal. If there is nothing to remove, the line goes back
  // as it came, not rebuilt.
  if (LValue.empty()) {
    if (LIndex < 0) return AHeaderLine;
    LItems.Delete(LIndex);
  } else if (LIndex >= 0) {
    // The parameter keeps its place in the list but takes the spelling of ASubItem for its name.
    LItems.Put(LIndex, ASubItem + "=" + LValue);
  } else {
    LItems.Add(ASubItem + "=" + LValue);
  }

  std::string LResult = ExtractHeaderItem(AHeaderLine);
  // Parameters cannot stand without a main item, so a line such as "; a=1" gives an empty result.
  if (LResult.empty()) return LResult;
  for (int i = 0; i < LItems.Count(); ++i) AppendHeaderSubItem(LResult, LItems, i, AQuoteType);
  return LResult;
}

std::string RemoveHeaderSubItems(const std::string& AHeaderLine, const std::string& ASubItem,
                                 std::string& VFirst, TIdHeaderQuotingType AQuoteType) {
  TStringList LItems;
  SplitHeaderSubItems(AHeaderLine, &LItems, AQuoteType);
  VFirst.clear();
  bool LFound = false;
  std::string LResult = ExtractHeaderItem(AHeaderLine);
  for (int i = 0; i < LItems.Count(); ++i) {
    const std::string LName = LItems.GetName(i);
    // Every parameter of this name is left out, while ReplaceHeaderSubItem changes a single entry;
    // VFirst keeps the value of the first one.
    if (TextIsSame(LName, ASubItem)) {
      if (!LFound) VFirst = IdValueFromIndex(&LItems, i);
      LFound = true;
      continue;
    }
    AppendHeaderSubItem(LResult, LItems, i, AQuoteType);
  }
  // Without a match the line is returned unchanged, and the rebuilt text, which may differ in
  // spacing and quoting, is thrown away.
  if (!LFound) return AHeaderLine;
  // As ReplaceHeaderSubItem: without a main item the parameters go too.
  return ExtractHeaderItem(AHeaderLine).empty() ? std::string() : LResult;
}

bool MediaTypeMatches(const std::string& AValue, const std::string& AMediaType) {
  // A type without a slash stands for the whole family: "text" matches "text/html". The slash
  // added here keeps it from matching "textual/html".
  if (AMediaType.find('/') == std::string::npos) return TextStartsWith(AValue, AMediaType + "/");
  return TextIsSame(AValue, AMediaType);
}

bool IsHeaderMediaType(const std::string& AHeaderLine, const std::string& AMediaType) {
  return MediaTypeMatches(ExtractHeaderItem(AHeaderLine), AMediaType);
}

bool IsHeaderMediaTypes(const std::string& AHeaderLine, const std::vector<std::string>& AMediaTypes) {
  // Cut out once for the whole list; an empty list gives false.
  const std::string LItem = ExtractHeaderItem(AHeaderLine);
  for (const std::string& LType : AMediaTypes)
    if (MediaTypeMatches(LItem, LType)) return true;
  return false;
}

std::string ExtractHeaderMediaType(const std::string& AHeaderLine) {
  const std::string LItem = ExtractHeaderItem(AHeaderLine);
  const std::string::size_type LPos = LItem.find('/');
  // "text/html; charset=utf-8" gives "text" here and "html" in ExtractHeaderMediaSubType; without
  // a slash both give an empty string.
  return LPos == std::string::npos ? std::string() : LItem.substr(0, LPos);
}

std::string ExtractHeaderMediaSubType(const std::string& AHeaderLine) {
  const std::string LItem = ExtractHeaderItem(AHeaderLine);
  const std::string::size_type LPos = LItem.find('/');
  return LPos == std::string::npos ? std::string() : LItem.substr(LPos + 1);
}

// ---- Paths and wrapping

std::string ProcessPath(const std::string& ABasePath, const std::string& APath,
                        const std::string& APathDelim) {
  // Joins the two paths and copies the result piece by piece, going up at "..". Base "/a/b/" with
  // "../c" becomes "/a/b/../c": the copy reaches "/a/b/", the ".." cuts it back to "/a/", and the
  // end result is "/a/c".
  const std::string& D = APathDelim;
  if (D.empty()) return ABasePath + APath;
  // A path that starts with the delimiter replaces the base and is returned as it is, without
  // resolving "..".
  if (APath.compare(0, D.size(), D) == 0) return APath;

  // Base "/a/b" with an empty path gives "/a/b/", as the delimiter added below is then kept.
  const bool LKeepTrailing = APath.empty() || EndsWith(APath, D);
  std::string LWork = ABasePath;
  if (!LWork.empty() && !EndsWith(LWork, D)) LWork += D;
  LWork += APath;

  std::string LResult;
  LResult.reserve(LWork.size());
  std::size_t i = 0;
  while (i < LWork.size()) {
    if (LWork.compare(i, D.size(), D) == 0) {
      // A delimiter is added only where the result does not end with one yet. This collapses
      // doubled delimiters and also takes care of the one that follows a "..", since the step up
      // leaves the result ending in a delimiter.
      if (i == 0)
        LResult = D;
      else if (!EndsWith(LResult, D))
        LResult += D;
      i += D.size();
      continue;
    }
    const char C = LWork[i];
    if (C == '.' && i + 1 < LWork.size() && LWork[i + 1] == '.' && EndsWith(LResult, D)) {
      // One level up: drop the delimiter and the segment before it.
      LResult.resize(LResult.size() - D.size());
      while (!LResult.empty() && !EndsWith(LResult, D)) LResult.pop_back();
      i += 2;
      continue;
    }
    LResult += C;
    ++i;
  }
  // Base "/a/b/" with ".." leaves "/a/" after the loop and is returned as "/a". A result that is
  // just the delimiter stays, as it is the root.
  if (!LKeepTrailing && LResult != D && EndsWith(LResult, D)) LResult.resize(LResult.size() - D.size());
  return LResult;
}

// Wrapping "aaa bbb ccc" at column 5 with a space as break character and "\n" as break string
// gives "aaa \nbbb \nccc": the break character stays at the end of the finished piece. Break
// characters and break strings between double quotes do not count as places to break.
std::string IdWrapText(const std::string& ALine, const std::string& ABreakStr, const std::string& ABreakChars,
                       int AMaxCol) {
  const int n = static_cast<int>(ALine.size());
  const int LBreakLen = static_cast<int>(ABreakStr.size());
  const std::string_view LLine(ALine);
  auto At = [&](int APos) { return ALine[static_cast<std::size_t>(APos - 1)]; };
  auto IsBreakChar = [&](char C) { return ABreakChars.find(C) != std::string::npos; };

  std::string LResult;
  LResult.reserve(ALine.size() + ALine.size() / 16 + ABreakStr.size());
  // Positions are 1-based; the current line runs from LLineStart, LBreakPos
  // is the last place where it may be broken.
  int LPos = 1;
  int LCol = 1;
  int LLineStart = 1;
  int LBreakPos = 0;
  bool LInQuote = false;
  bool LExistingBreak = false;
  while (LPos <= n) {
    const char C = At(LPos);
    if (LBreakLen > 0 && !LInQuote && C == ABreakStr[0] && LPos + LBreakLen - 1 <= n &&
        TextIsSame(LLine.substr(static_cast<std::size_t>(LPos - 1), ABreakStr.size()), ABreakStr)) {
      // Goes to the last character of a break string already in the text, so that the whole string
      // is copied with the line it ends.
      LPos += LBreakLen - 1;
      LBreakPos = LPos;
      LExistingBreak = true;
    } else if (!LInQuote && IsBreakChar(C)) {
      LBreakPos = LPos;
    } else if (C == '"') {
      // A break place noted before the quote stays in force, so a line that grows too long inside
      // quotes can still be broken in front of them.
      LInQuote = !LInQuote;
    }
    ++LPos;
    ++LCol;
    // An existing break ends the line at whatever column it stands. Otherwise the line must be too
    // long and have a break place after its start; a word longer than AMaxCol therefore stays
    // whole until the next break character.
    if ((!LInQuote && LExistingBreak) || (LCol > AMaxCol && LBreakPos > LLineStart)) {
      LResult.append(ALine, static_cast<std::size_t>(LLineStart - 1),
                     static_cast<std::size_t>(LBreakPos - LLineStart + 1));
      if (C != '"') {
        // Only white space goes at a break: a break character such as a
        // comma is part of the text and starts the next piece.
        while (LBreakPos < n) {
          const char LNext = At(LBreakPos + 1);
          if (LNext != ' ' && LNext != '\t' && LNext != '\r' && LNext != '\n') break;
          ++LBreakPos;
        }
        // Skipped characters that were not scanned yet are not scanned again.
        if (LPos <= LBreakPos) LPos = LBreakPos + 1;
        // A break that was in the text has been copied already and gets no second one. None is
        // added either when fewer than two characters remain.
        if (!LExistingBreak && n - LBreakPos > 1) LResult += ABreakStr;
      }
      // Characters after the break that were scanned already count for the new line. In the "aaa
      // bbb ccc" example the first break is at 4 and LPos is 6, so the column is 2: one "b" is
      // already on the line.
      LCol = LPos - LBreakPos;
      ++LBreakPos;
      LLineStart = LBreakPos;
      LExistingBreak = false;
    }
  }
  if (LLineStart <= n) LResult.append(ALine, static_cast<std::size_t>(LLineStart - 1), std::string::npos);
  return LResult;
}

// ---- HTML meta tags

namespace {

const std::vector<std::string> HTML_MainDocParts = {"TITLE", "HEAD", "BODY"};
const std::vector<std::string> HTML_HeadDocAttrs = {"META", "TITLE", "SCRIPT", "LINK"};
const std::vector<std::string> HTML_MetaAttrs = {"HTTP-EQUIV", "charset"};

bool IsHTMLBlank(char C) {
  // A NUL counts as a blank, so it separates attributes instead of stopping the scan.
  return C == '\0' || C == '\t' || C == '\n' || C == '\r' || C == ' ';
}

bool IsHTMLWordChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '_' ||
         C == ':' || C == '.';
}

// A forward scan over the document with a 1-based position; past the end
// means the text is used up.
class TMetaScanner {
 public:
  TMetaScanner(const std::string& AText, TStrings* AStrings, std::string& VCharSet)
      : S(AText), n(AText.size()), FStrings(AStrings), FCharSet(VCharSet) {}

  void Run();

 private:
  enum TMode { mNone, mHtml, mTitle, mHead, mBody };

  bool AtEnd() const { return p > n; }
  char Cur() const { return S[p - 1]; }
  bool Is(char C) const { return p <= n && S[p - 1] == C; }
  bool IsAt(std::size_t APos, char C) const { return APos <= n && S[APos - 1] == C; }
  void SkipTo(char C) {
    while (p <= n && S[p - 1] != C) ++p;
  }
  void SkipBlanks() {
    while (p <= n && IsHTMLBlank(S[p - 1])) ++p;
  }
  // Gives an empty string and leaves p where it is when no word character stands there, so a loop
  // that calls this must move p itself.
  std::string ReadWord() {
    const std::size_t LStart = p;
    while (p <= n && IsHTMLWordChar(S[p - 1])) ++p;
    return S.substr(LStart - 1, p - LStart);
  }
  // Text up to the next AQuote, which is passed over.
  std::string ReadQuoted(char AQuote) {
    const std::size_t LStart = p;
    SkipTo(AQuote);
    // Without a closing quote the rest of the text is taken. p then is n + 1, and a start of n is
    // still valid for substr and gives an empty string.
    std::string LText = S.substr(LStart - 1, p - LStart);
    if (!AtEnd()) ++p;
    return LText;
  }
  std::string ReadQuotedOrWord() {
    if (Is('"') || Is('\'')) {
      const char LQuote = Cur();
      ++p;
      return ReadQuoted(LQuote);
    }
    return ReadWord();
  }

  void SkipComment();
  void DoMeta();
  void DoHTTPEquiv();
  std::string ReadAttributeValue();
  void DoCharSet();
  void SkipElementContent(const std::string& AElement, bool AIsTitle);

  // Only a reference: the text must outlive the scanner, as the local string in ParseMetaHTTPEquiv
  // does.
  const std::string& S;
  const std::size_t n;
  TStrings* FStrings;
  std::string& FCharSet;
  // Starts before the first character because Run moves on before it looks. The helpers read S[p -
  // 1] and need p to be at least 1.
  std::size_t p = 0;
};

// The mode decides which tags count. "html" leads from mNone to mHtml, "head" from there to mHead,
// and meta tags are read in mHead alone, so a document without an "html" tag yields nothing. Once
// "body" has followed "html", the next tag ends the scan.
void TMetaScanner::Run() {
  TMode LMode = mNone;
  while (true) {
    // SkipTo, SkipComment and SkipElementContent stop on the ">" they looked for; this step goes
    // past it.
    ++p;
    if (AtEnd()) return;
    if (Cur() != '<') continue;
    ++p;
    if (AtEnd()) return;
    // Must come before the next test, which would take the "!" of a comment for the start of a
    // declaration.
    if (Is('!') && IsAt(p + 1, '-') && IsAt(p + 2, '-')) {
      SkipComment();
      continue;
    }
    // "<!DOCTYPE html>" is read as the word DOCTYPE, which does not match "HTML" and leaves the
    // mode at mNone.
    if (Is('?') || Is('!')) ++p;
    SkipBlanks();
    const std::string LWord = ReadWord();
    switch (LMode) {
      case mNone:
        SkipTo('>');
        if (TextIsSame(LWord, "HTML")) LMode = mHtml;
        break;
      case mHtml:
        SkipTo('>');
        switch (PosInStrArray(LWord, HTML_MainDocParts, false)) {
          case 0:
            LMode = mTitle;
            break;
          case 1:
            LMode = mHead;
            break;
          case 2:
            LMode = mBody;
            break;
          default:
            break;
        }
        break;
      case mTitle:
        break;
      case mBody:
        return;
      case mHead:
        switch (PosInStrArray(LWord, HTML_HeadDocAttrs, false)) {
          case 0:
            DoMeta();
            break;
          case 1:
          case 2:
            // The content is passed over up to the end tag, so that markup inside a script or a
            // title is not taken for tags of the head.
            SkipTo('>');
            SkipElementContent(LWord, TextIsSame(LWord, "TITLE"));
            break;
          case 3:
            SkipTo('>');
            break;
          default:
            break;
        }
        break;
    }
  }
}

void TMetaScanner::SkipComment() {
  p += 3;  // the "!--"
  SkipTo('-');
  int LDashes = 0;
  while (p <= n) {
    const char C = Cur();
    if (C == '-') {
      // A longer run of dashes still counts as two, so "--->" ends the comment as well. Other
      // characters set the count back: "- ->" does not end it.
      if (LDashes < 2) ++LDashes;
    } else if (C == '>' && LDashes == 2) {
      return;
    } else {
      LDashes = 0;
    }
    ++p;
  }
}

void TMetaScanner::DoMeta() {
  SkipBlanks();
  // Only the first attribute tells what kind of meta tag this is.
  switch (PosInStrArray(ReadWord(), HTML_MetaAttrs, false)) {
    case 0:
      DoHTTPEquiv();
      break;
    case 1:
      DoCharSet();
      break;
    default:
      SkipTo('>');
      break;
  }
}

// Turns the tag into a header line. For http-equiv="Content-Type" content="text/html;
// charset=utf-8" it adds "Content-Type: text/html; charset=utf-8" to the list. The charset in that
// text is not copied to FCharSet; DoCharSet alone sets it.
void TMetaScanner::DoHTTPEquiv() {
  SkipBlanks();
  if (!Is('=')) return;
  ++p;
  SkipBlanks();
  if (AtEnd()) {
    if (FStrings) FStrings->Add("");
    return;
  }
  std::string LLine = ReadQuotedOrWord() + ":";
  // Each round moves p on or stops at the ">", so the loop also ends on a malformed tag.
  // Attributes other than CONTENT are read, to get past their values, and dropped.
  while (!AtEnd()) {
    const char C = Cur();
    if (IsHTMLBlank(C) || C == '/') {
      ++p;
      continue;
    }
    if (C == '>') break;
    const std::string LName = ReadWord();
    if (Is('=')) {
      ++p;
      SkipBlanks();
      const std::string LValue = ReadAttributeValue();
      if (TextIsSame(LName, "CONTENT")) LLine += " " + LValue;
    } else if (!Is('>')) {
      // Something that is neither a name nor "=" is passed over; the ">"
      // after a bare attribute name still ends the tag.
      ++p;
    }
  }
  if (FStrings) FStrings->Add(LLine);
}

std::string TMetaScanner::ReadAttributeValue() {
  if (Is('"') || Is('\'')) {
    const char LQuote = Cur();
    ++p;
    // In the example below, this read stops at the inner quote with "text/html; charset=", and the
    // second one adds "utf-8".
    std::string LValue = ReadQuoted(LQuote);
    // A value that used its own quote mark inside (content="text/html;
    // charset="utf-8"") ends early; the piece after it belongs to it.
    if (!AtEnd() && !IsHTMLBlank(Cur()) && Cur() != '/' && Cur() != '>') LValue += ReadQuoted(LQuote);
    return LValue;
  }
  // A bare value runs to the next space or ">", so it may hold "/" and ";", where ReadWord would
  // stop: content=text/html is read whole.
  const std::size_t LStart = p;
  while (p <= n && S[p - 1] != ' ' && S[p - 1] != '>') ++p;
  return S.substr(LStart - 1, p - LStart);
}

void TMetaScanner::DoCharSet() {
  SkipBlanks();
  if (!Is('=')) return;
  ++p;
  SkipBlanks();
  if (AtEnd()) {
    // The text ends right after the "=": a charset found by an earlier tag is cleared too.
    FCharSet.clear();
    return;
  }
  std::string LValue = ReadQuotedOrWord();
  SkipTo('>');
  // A later charset tag replaces the value of an earlier one.
  FCharSet = std::move(LValue);
}

// Looks for "</" followed by the name of the element and leaves p on the ">" of that end tag. An
// element that is not closed uses up the rest of the text, which also ends Run.
void TMetaScanner::SkipElementContent(const std::string& AElement, bool AIsTitle) {
  while (!AtEnd()) {
    SkipTo('<');
    if (AtEnd()) return;
    ++p;
    SkipBlanks();
    if (Is('/')) {
      ++p;
      if (TextIsSame(ReadWord(), AElement)) {
        SkipTo('>');
        return;
      }
    }
    // In a title a whole tag can be skipped. In a script a "<" may be an operator, as in "a < b",
    // and skipping to the next ">" could run over the end tag, so p moves one character.
    if (AIsTitle) {
      SkipTo('>');
      if (!AtEnd()) ++p;
    } else if (!AtEnd()) {
      ++p;
    }
  }
}

}  // namespace

void ParseMetaHTTPEquiv(TStream* AStream, TStrings* AStrings, std::string& VCharSet) {
  // Cleared first, so a null stream or a document without a charset tag gives an empty name and
  // not the caller's old value.
  VCharSet.clear();
  if (!AStream) return;
  // The document is read from its start wherever the caller left the stream; the position is not
  // put back afterwards.
  AStream->SetPosition(0);
  const IIdTextEncodingPtr L8Bit = IdTextEncoding_8Bit();
  // The charset is not known yet, so the bytes are read as 8-bit text; the tag and attribute names
  // looked for are plain ASCII.
  const std::string LText = ReadStringFromStream(AStream, -1, L8Bit, L8Bit);
  if (AStrings) AStrings->BeginUpdate();
  // Ends the update also when the scan throws, for example from the list.
  TScopeGuard LEndUpdate([AStrings] {
    if (AStrings) AStrings->EndUpdate();
  });
  TMetaScanner(LText, AStrings, VCharSet).Run();
}

// ---- Charset names

TIdEncodingNeededEvent GIdEncodingNeeded;

// Asks the GIdEncodingNeeded hook first, then the platform's converter, and last takes the 8-bit
// encoding. A null answer or an exception from one step leads to the next, so an unknown name does
// not reach the caller as an error. An empty name skips the hook.
IIdTextEncodingPtr CharsetToEncoding(const std::string& ACharset) {
  if (ACharset.empty()) return IdTextEncoding_8Bit();
  IIdTextEncodingPtr LResult;
  if (GIdEncodingNeeded) {
    try {
      LResult = GIdEncodingNeeded(ACharset);
    } catch (...) {
      LResult = nullptr;
    }
  }
  if (!LResult) {
    // Above all the converter's "Invalid character set conversion" for a
    // name the platform does not know; the 8-bit encoding below never fails.
    try {
      LResult = IdTextEncoding(ACharset);
    } catch (...) {
      LResult = nullptr;
    }
  }
  if (!LResult) LResult = IdTextEncoding_8Bit();
  return LResult;
}

IIdTextEncodingPtr ContentTypeToEncoding(const std::string& AContentType, TIdHeaderQuotingType AQuoteType) {
  // "text/html; charset=utf-8" gives the encoding for "utf-8". Without a charset parameter the
  // name is empty, which means the 8-bit encoding.
  return CharsetToEncoding(ExtractHeaderSubItem(AContentType, "charset", AQuoteType));
}

namespace {

std::string ReadStringWithEncoding(TStream* AStream, const IIdTextEncodingPtr& AByteEncoding,
                                   const IIdTextEncodingPtr& ADestEncoding) {
  std::string LText = ReadStringFromStream(AStream, -1, AByteEncoding, ADestEncoding);
  // With the one ASCII encoding on both sides the bytes pass unconverted;
  // but the text is ASCII, and a byte outside it becomes "?" as decoding and
  // encoding it would make it, not a byte a "us-ascii" body smuggles in.
  const IIdTextEncodingPtr& LDest = ADestEncoding ? ADestEncoding : IdTextEncoding_Default();
  if (AByteEncoding == IdTextEncoding_ASCII() && LDest == AByteEncoding)
    for (char& C : LText)
      if (static_cast<unsigned char>(C) > 0x7F) C = '?';
  return LText;
}

void ReadStringsWithEncoding(TStream* AStream, TStrings* AStrings, const IIdTextEncodingPtr& AByteEncoding,
                             const IIdTextEncodingPtr& ADestEncoding) {
  const std::string LText = ReadStringWithEncoding(AStream, AByteEncoding, ADestEncoding);
  // The stream has been read by now even if the list is null, so its position moves in both cases.
  if (AStrings) AStrings->SetText(LText);
}

void WriteStringWithEncoding(TStream* AStream, const std::string& AStr,
                             const IIdTextEncodingPtr& AByteEncoding,
                             const IIdTextEncodingPtr& ASrcEncoding) {
  if (AStr.empty() || !AStream) return;
  // AByteEncoding is the encoding of the bytes that go to the stream, ASrcEncoding that of the
  // string in memory.
  const TIdBytes LBytes = ToBytes(AStr, static_cast<int>(AStr.size()), 1, AByteEncoding, ASrcEncoding);
  if (!LBytes.empty()) AStream->WriteBuffer(LBytes.data(), static_cast<std::int64_t>(LBytes.size()));
}

}  // namespace

std::string ReadStringAsCharset(TStream* AStream, const std::string& ACharset,
                                const IIdTextEncodingPtr& ADestEncoding) {
  return ReadStringWithEncoding(AStream, CharsetToEncoding(ACharset), ADestEncoding);
}

void ReadStringsAsCharset(TStream* AStream, TStrings* AStrings, const std::string& ACharset,
                          const IIdTextEncodingPtr& ADestEncoding) {
  ReadStringsWithEncoding(AStream, AStrings, CharsetToEncoding(ACharset), ADestEncoding);
}

std::string ReadStringAsContentType(TStream* AStream, const std::string& AContentType,
                                    TIdHeaderQuotingType AQuoteType,
                                    const IIdTextEncodingPtr& ADestEncoding) {
  // The content type describes the bytes in the stream; ADestEncoding sets the encoding of the
  // returned string.
  return ReadStringWithEncoding(AStream, ContentTypeToEncoding(AContentType, AQuoteType), ADestEncoding);
}

void ReadStringsAsContentType(TStream* AStream, TStrings* AStrings, const std::string& AContentType,
                              TIdHeaderQuotingType AQuoteType, const IIdTextEncodingPtr& ADestEncoding) {
  ReadStringsWithEncoding(AStream, AStrings, ContentTypeToEncoding(AContentType, AQuoteType), ADestEncoding);
}

void WriteStringAsCharset(TStream* AStream, const std::string& AStr, const std::string& ACharset,
                          const IIdTextEncodingPtr& ASrcEncoding) {
  // Returns before the charset is looked up, so the hook is not called when there is nothing to
  // write.
  if (AStr.empty()) return;
  WriteStringWithEncoding(AStream, AStr, CharsetToEncoding(ACharset), ASrcEncoding);
}

void WriteStringsAsCharset(TStream* AStream, const TStrings* AStrings, const std::string& ACharset,
                           const IIdTextEncodingPtr& ASrcEncoding) {
  if (!AStrings) return;
  WriteStringAsCharset(AStream, AStrings->GetText(), ACharset, ASrcEncoding);
}

void WriteStringAsContentType(TStream* AStream, const std::string& AStr, const std::string& AContentType,
                              TIdHeaderQuotingType AQuoteType, const IIdTextEncodingPtr& ASrcEncoding) {
  if (AStr.empty()) return;
  WriteStringWithEncoding(AStream, AStr, ContentTypeToEncoding(AContentType, AQuoteType), ASrcEncoding);
}

void WriteStringsAsContentType(TStream* AStream, const TStrings* AStrings, const std::string& AContentType,
                               TIdHeaderQuotingType AQuoteType, const IIdTextEncodingPtr& ASrcEncoding) {
  if (!AStrings) return;
  // The list goes out as one text, so the encoding is looked up once and not for each line.
  WriteStringAsContentType(AStream, AStrings->GetText(), AContentType, AQuoteType, ASrcEncoding);
}
