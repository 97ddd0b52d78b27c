/*
 * Parses by recursive descent: ParseValue looks at the scanner's current token and hands brackets
 * to ParseArray and ParseObject, which call it back one level deeper. Members of unfinished
 * objects wait on one shared stack, FPending, until MakeObject moves them into a block of the
 * right size. Names are interned in FNames, which passes to the top value at the end, so a parser
 * serves for one Parse.
 */
#include "JSONParser.h"

#include <unordered_set>

#include "JSONConsts.h"
#include "JSONNames.h"

TJSONParser::TJSONParser(std::string_view ASource, bool AUseUTF8)
    : FScanner(ASource, AUseUTF8), FNames(std::make_unique<detail::TJSONNames>()) {}

TJSONParser::~TJSONParser() = default;

TOwnedPtr<TJSONData> TJSONParser::Parse() {
  if (FScanner.FetchToken() == tkEOF) return nullptr;
  // The value's last token is where reading stops: nothing after it is
  // scanned.
  TOwnedPtr<TJSONData> LValue = ParseValue(1);
  // The objects inside refer to the names: the top value keeps them.
  if (!FNames->FNames.empty()) {
    // Only an array or an object can contain member names, so no other kind of top value needs a
    // branch here.
    if (LValue->JSONType() == jtArray)
      static_cast<TJSONArray*>(LValue.get())->FNames = std::move(FNames);
    else if (LValue->JSONType() == jtObject)
      static_cast<TJSONObject*>(LValue.get())->KeepNames(std::move(FNames));
  }
  return LValue;
}

TOwnedPtr<TJSONData> TJSONParser::ParseValue(int ADepth) {
  switch (FScanner.CurToken()) {
    case tkEOF:
      // Error and TokenError do not return, so a case that ends in one of them does not fall into
      // the next.
      Error(SErrUnexpectedEOF);
    case tkString:
      return TOwnedPtr<TJSONData>(new TJSONString(FScanner.CurTokenString()));
    case tkNumber:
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
      // The top value has depth 1, so 512 nested brackets pass and the 513th is refused before the
      // recursion enters it.
      if (ADepth > JSONMaxDepth) Error(FormatArgs(SErrNestingTooDeep, JSONMaxDepth));
      return FScanner.CurToken() == tkSquaredBraceOpen ? ParseArray(ADepth) : ParseObject(ADepth);
    default:
      TokenError(SErrUnexpectedToken);
  }
}

TOwnedPtr<TJSONData> TJSONParser::ParseArray(int ADepth) {
  TOwnedPtr<TJSONArray> LArray(new TJSONArray());
  if (FScanner.FetchToken() == tkSquaredBraceClose) return LArray;
  for (;;) {
    LArray->Add(ParseValue(ADepth + 1));
    switch (FScanner.FetchToken()) {
      case tkComma:
        // Moves to the next element's first token, where ParseValue must start. In "[1,]" that is
        // the closing bracket, which ParseValue refuses as unexpected.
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
  // In {"a":1,"b":{"c":2}} the inner object starts while a is pending, so its LFirst is 1. It
  // takes c from there, the guard shrinks the stack back to 1, and only then does the outer object
  // push b.
  const std::size_t LFirst = FPending.size();
  // However the object ends, its pending members leave the stack (and are
  // freed unless the object took them).
  TScopeGuard LDrop([this, LFirst] { FPending.resize(LFirst); });
  // Names are compared as the pointers of their one copy; a long object
  // looks them up in a set.
  std::unordered_set<const std::string*> LSeen;
  if (FScanner.FetchToken() == tkCurlyBraceClose) return MakeObject(LFirst);
  for (;;) {
    if (FScanner.CurToken() == tkEOF) Error(SErrUnexpectedEOF);
    if (FScanner.CurToken() != tkString) TokenError(SErrExpectedElementName);
    // The pointer stays good while nested values intern more names: an unordered_set does not move
    // its elements when it grows.
    const std::string* LName = FNames->Intern(FScanner.CurTokenString());
    const TJSONToken LAfterName = FScanner.FetchToken();
    if (LAfterName == tkEOF) Error(SErrUnexpectedEOF);
    if (LAfterName != tkColon) TokenError(SErrExpectedColon);
    FScanner.FetchToken();
    TOwnedPtr<TJSONData> LValue = ParseValue(ADepth + 1);
    // Refused once its second value is read, as TJSONObject::Add does.
    bool LDuplicate = false;
    if (FPending.size() - LFirst < TJSONObject::IndexFrom) {
      for (std::size_t i = LFirst; i < FPending.size() && !LDuplicate; ++i)
        LDuplicate = FPending[i].first == LName;
    } else {
      // First reached for the ninth member: the eight names before it go into the set, and from
      // then on one insert both checks a name and records it.
      if (LSeen.empty())
        for (std::size_t i = LFirst; i < FPending.size(); ++i) LSeen.insert(FPending[i].first);
      LDuplicate = !LSeen.insert(LName).second;
    }
    if (LDuplicate) throw EJSON(FormatArgs(SErrDuplicateMember, JSONShownText(*LName)));
    FPending.emplace_back(LName, std::move(LValue));
    switch (FScanner.FetchToken()) {
      case tkComma:
        FScanner.FetchToken();
        break;
      case tkCurlyBraceClose:
        return MakeObject(LFirst);
      case tkEOF:
        Error(SErrUnexpectedEOF);
      default:
        TokenError(SErrUnexpectedToken);
    }
  }
}

// Must run before the caller's guard shrinks FPending. Returning its result directly keeps that
// order, since a return value is built before the locals are destroyed.
TOwnedPtr<TJSONData> TJSONParser::MakeObject(std::size_t AFirst) {
  const std::size_t LCount = FPending.size() - AFirst;
  TOwnedPtr<TJSONObject> LObject(new (TJSONObject::TMemberCount{LCount}) TJSONObject());
  for (std::size_t i = 0; i < LCount; ++i) {
    auto& [LName, LValue] = FPending[AFirst + i];
    LObject->Fixed()[i] = TJSONObject::TMember{LName, LValue.release()};
    // Counted as ownership moves, so the destructor frees exactly the values the object holds,
    // even if IndexMember throws.
    ++LObject->FFixedCount;
  }
  if (LCount > 0) LObject->IndexMember(static_cast<int>(LCount) - 1);
  return LObject;
}

// AMessage is appended after the formatting, so a percent sign in a token's text cannot be taken
// for a placeholder.
void TJSONParser::Error(const std::string& AMessage) const {
  throw EJSONParser(FormatArgs(SErrParserPrefix, FScanner.CurLine(), FScanner.CurColumn()) + AMessage);
}

void TJSONParser::TokenError(const char* AFormat) const {
  Error(FormatArgs(AFormat, FScanner.Shown(FScanner.CurTokenText())));
}

// The result has its own copies of texts and names, so it may outlive both the parser and AJSON.
TOwnedPtr<TJSONData> GetJSON(std::string_view AJSON, bool AUseUTF8) {
  return TJSONParser(AJSON, AUseUTF8).Parse();
}
