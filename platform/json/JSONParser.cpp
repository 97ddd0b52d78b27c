/*
 * Builds the value tree by recursive descent over the scanner's tokens. Because a parsed value
 * ends on its own last token, the enclosing array or object fetches the next one to find a comma
 * or its closing bracket. Containers under construction sit in owning pointers, so an exception at
 * any depth frees what was built.
 */
#include "JSONParser.h"

#include "JSONConsts.h"

TOwnedPtr<TJSONData> TJSONParser::Parse() {
  if (FScanner.FetchToken() == tkEOF) return nullptr;
  // The value's last token is where reading stops: nothing after it is
  // scanned.
  return ParseValue(1);
}

TOwnedPtr<TJSONData> TJSONParser::ParseValue(int ADepth) {
  switch (FScanner.CurToken()) {
    case tkEOF:
      Error(SErrUnexpectedEOF);
    case tkString:
      return TOwnedPtr<TJSONData>(new TJSONString(FScanner.CurTokenString()));
    case tkNumber:
      // Tested here so that a bad number is reported with its position; TJSONNumber's own check
      // would raise EConvertError without one.
      if (!FScanner.CurTokenIsValidNumber()) TokenError(SErrInvalidNumber);
      return TOwnedPtr<TJSONData>(new TJSONNumber(std::string(FScanner.CurTokenText())));
    case tkTrue:
      return TOwnedPtr<TJSONData>(new TJSONBoolean(true));
    case tkFalse:
      return TOwnedPtr<TJSONData>(new TJSONBoolean(false));
    case tkNull:
      return TOwnedPtr<TJSONData>(new TJSONNull());
    case tkSquaredBraceOpen:
    case tkCurlyBraceOpen:
      // The top value has depth 1, so 512 nested brackets pass and the 513th stops here, before
      // another recursive call.
      if (ADepth > JSONMaxDepth) Error(FormatArgs(SErrNestingTooDeep, JSONMaxDepth));
      return FScanner.CurToken() == tkSquaredBraceOpen ? ParseArray(ADepth) : ParseObject(ADepth);
    default:
      TokenError(SErrUnexpectedToken);
  }
}

TOwnedPtr<TJSONData> TJSONParser::ParseArray(int ADepth) {
  TOwnedPtr<TJSONArray> LArray(new TJSONArray());
  // Only here may the array close without an element; in [1,] the bracket after the comma reaches
  // ParseValue and is refused.
  if (FScanner.FetchToken() == tkSquaredBraceClose) return LArray;
  for (;;) {
    LArray->Add(ParseValue(ADepth + 1));
    switch (FScanner.FetchToken()) {
      case tkComma:
        FScanner.FetchToken();
        break;
      case tkSquaredBraceClose:
        return LArray;
      case tkEOF:
        Error(SErrUnexpectedEOF);
      default:
        TokenError(SErrExpectedCommaOrBracket);
    }
  }
}

TOwnedPtr<TJSONData> TJSONParser::ParseObject(int ADepth) {
  TOwnedPtr<TJSONObject> LObject(new TJSONObject());
  if (FScanner.FetchToken() == tkCurlyBraceClose) return LObject;
  std::string LName;
  for (;;) {
    if (FScanner.CurToken() == tkEOF) Error(SErrUnexpectedEOF);
    if (FScanner.CurToken() != tkString) TokenError(SErrExpectedElementName);
    // Kept in a local because the fetches below move the scanner past the name.
    LName = FScanner.CurTokenString();
    const TJSONToken LAfterName = FScanner.FetchToken();
    if (LAfterName == tkEOF) Error(SErrUnexpectedEOF);
    if (LAfterName != tkColon) TokenError(SErrExpectedColon);
    FScanner.FetchToken();
    LObject->Add(LName, ParseValue(ADepth + 1));
    switch (FScanner.FetchToken()) {
      case tkComma:
        FScanner.FetchToken();
        break;
      case tkCurlyBraceClose:
        return LObject;
      case tkEOF:
        Error(SErrUnexpectedEOF);
      default:
        TokenError(SErrUnexpectedToken);
    }
  }
}

void TJSONParser::Error(const std::string& AMessage) const {
  // Only the prefix is formatted here; AMessage is appended afterwards, so a percent sign in a
  // shown token is not taken for a placeholder.
  throw EJSONParser(FormatArgs(SErrParserPrefix, FScanner.CurLine(), FScanner.CurColumn()) + AMessage);
}

void TJSONParser::TokenError(const char* AFormat) const {
  Error(FormatArgs(AFormat, FScanner.Shown(FScanner.CurTokenText())));
}

TOwnedPtr<TJSONData> GetJSON(std::string_view AJSON, bool AUseUTF8) {
  return TJSONParser(AJSON, AUseUTF8).Parse();
}
