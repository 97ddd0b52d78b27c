#include "IdHeaderList.h"

#include <climits>
#include <vector>

#include "IdGlobal.h"

namespace {

const char LWS[] = "\t ";

bool IsBlank(char C) {
  return static_cast<unsigned char>(C) <= ' ';
}

// ASCII letters only, as TextIsSame compares.
char UpperAscii(char C) {
  return C >= 'a' && C <= 'z' ? static_cast<char>(C - ('a' - 'A')) : C;
}

bool IsLWS(char C) {
  return C == ' ' || C == '\t';
}

// TrimRight without the copy, for a value that grows line by line.
void TrimRightInPlace(std::string& S) {
  std::string::size_type LLast = S.size();
  while (LLast > 0 && IsBlank(S[LLast - 1])) --LLast;
  S.erase(LLast);
}

// A continuation line is a non-empty line that starts with a tab or space.
bool IsContinuation(const std::string& ALine) {
  return !ALine.empty() && (ALine[0] == ' ' || ALine[0] == '\t');
}

}  // namespace

TIdHeaderList::TIdHeaderList(TIdHeaderQuotingType AQuoteType) : FQuoteType(AQuoteType) {
  SetNameValueSeparator(": ");
  // HTTP header lines are never folded on output.
  FFoldLength = AQuoteType == QuoteHTTP ? INT_MAX : 78;
}

void TIdHeaderList::SetNameValueSeparator(const std::string& AValue) {
  FNameValueSeparator = AValue;
  FSearchSeparator = AValue;
  TrimRightInPlace(FSearchSeparator);
  // Keep the inherited char-based name access in step for callers that go
  // through TStrings.
  if (FSearchSeparator.size() == 1) TStringList::SetNameValueSeparator(FSearchSeparator[0]);
}

std::string::size_type TIdHeaderList::FindSeparator(const std::string& ALine) const {
  if (FSearchSeparator.empty()) return std::string::npos;
  return ALine.find(FSearchSeparator);
}

// ---------------------------------------------------------------- names

// Every look-up by name scans the list, and a reply's head is looked up by
// some thirty names: the test of a line must cost a few compares, not a copy.
bool TIdHeaderList::NameIs(int AIndex, std::string_view AName) const {
  const std::string& LLine = StringRef(AIndex);
  // An empty name matches a line without a separator as well.
  if (AName.empty()) return FindSeparator(LLine) == 0 || FindSeparator(LLine) == std::string::npos;
  const std::string::size_type n = AName.size();
  const std::string::size_type LSep = FSearchSeparator.size();
  // Most lines fail at the first byte or at the byte after the name.
  if (LSep == 0 || LLine.size() < n + LSep || UpperAscii(LLine[0]) != UpperAscii(AName[0]) ||
      LLine[n] != FSearchSeparator[0] || (LSep > 1 && LLine.compare(n, LSep, FSearchSeparator) != 0))
    return false;
  // The separator after the name must be the line's first one.
  return TextStartsWith(LLine, AName) && FindSeparator(LLine) == n;
}

int TIdHeaderList::IndexOfName(const std::string& AName) const {
  for (int i = 0; i < Count(); ++i)
    if (NameIs(i, AName)) return i;
  return -1;
}

std::string TIdHeaderList::GetName(int AIndex) const {
  const std::string& LLine = StringRef(AIndex);
  std::string::size_type LPos = FindSeparator(LLine);
  return LPos == std::string::npos ? std::string() : LLine.substr(0, LPos);
}

// ---------------------------------------------------------------- values

std::string TIdHeaderList::GetValueFromLine(int& VLine) const {
  if (VLine < 0 || VLine >= Count()) return std::string();
  const std::string& LLine = StringRef(VLine);
  ++VLine;
  std::string LValue;
  std::string::size_type LPos = FindSeparator(LLine);
  std::string::size_type LStart = LPos == std::string::npos ? 0 : LPos + FSearchSeparator.size();
  while (LStart < LLine.size() && IsBlank(LLine[LStart])) ++LStart;
  LValue.assign(LLine, LStart, std::string::npos);
  if (FUnfoldLines) {
    // The value never starts with a blank here, so trimming its right end in
    // place joins the lines as trim(value) + " " + trim(line) would, without
    // copying the growing value for every continuation line.
    while (VLine < Count()) {
      const std::string& LNext = StringRef(VLine);
      if (!IsContinuation(LNext)) break;
      TrimRightInPlace(LValue);
      LValue += ' ';
      LValue += Trim(LNext);
      ++VLine;
    }
  }
  return Trim(LValue);
}

void TIdHeaderList::SkipValueAtLine(int& VLine) const {
  if (VLine < 0 || VLine >= Count()) return;
  ++VLine;
  if (FUnfoldLines)
    while (VLine < Count() && IsContinuation(StringRef(VLine))) ++VLine;
}

std::string TIdHeaderList::GetValue(const std::string& AName) const {
  int LIndex = IndexOfName(AName);
  return GetValueFromLine(LIndex);
}

void TIdHeaderList::SetValue(const std::string& AName, const std::string& AValue) {
  int LIndex = IndexOfName(AName);
  if (!AValue.empty()) {
    if (LIndex < 0) LIndex = Add(std::string());
    const std::string LLine = AName + FNameValueSeparator + AValue;
    if (FFoldLines) {
      DeleteFoldedLines(LIndex);
      FoldAndInsert(LLine, LIndex);
    } else {
      Put(LIndex, LLine);
    }
  } else if (LIndex >= 0) {
    if (FFoldLines) DeleteFoldedLines(LIndex);
    Delete(LIndex);
  }
}

void TIdHeaderList::AddValue(const std::string& AName, const std::string& AValue) {
  if (AName.empty() || AValue.empty()) return;
  int LIndex = Add(std::string());
  const std::string LLine = AName + FNameValueSeparator + AValue;
  if (FFoldLines)
    FoldAndInsert(LLine, LIndex);
  else
    Put(LIndex, LLine);
}

void TIdHeaderList::Extract(const std::string& AName, TStrings* ADest) const {
  if (!ADest) return;
  int i = 0;
  while (i < Count()) {
    if (NameIs(i, AName))
      ADest->Add(GetValueFromLine(i));
    else
      SkipValueAtLine(i);
  }
}

// ---------------------------------------------------------------- folding

void TIdHeaderList::FoldLineToList(const std::string& AString, TStrings* ALines) const {
  const std::string LWrapped = IdWrapText(AString, "\r\n ", LWS + std::string(","), FFoldLength);
  if (LWrapped.empty()) return;
  ALines->BeginUpdate();
  TScopeGuard LEnd([ALines] { ALines->EndUpdate(); });
  bool LFirst = true;
  std::string::size_type LStart = 0;
  while (LStart < LWrapped.size()) {
    std::string::size_type LBreak = LWrapped.find("\r\n", LStart);
    const std::string::size_type LPieceEnd = LBreak == std::string::npos ? LWrapped.size() : LBreak;
    // Only blanks and tabs go at a break: any other byte is part of the
    // value, and trimming it could leave an empty line, which ends a header
    // block early.
    std::string::size_type LLast = LPieceEnd;
    while (LLast > LStart && IsLWS(LWrapped[LLast - 1])) --LLast;
    // A piece of blanks alone carries nothing and is dropped, since written
    // out it would be an empty or blank line as well.
    if (LLast > LStart) {
      std::string LPiece = LWrapped.substr(LStart, LLast - LStart);
      // Every later piece continues the header: a line break that was in
      // the value itself must not start a header line of its own.
      if (!LFirst && !IsLWS(LPiece[0])) LPiece.insert(0, 1, ' ');
      ALines->Add(LPiece);
      LFirst = false;
    }
    if (LBreak == std::string::npos) break;
    LStart = LBreak + 2;
  }
}

TOwnedPtr<TStrings> TIdHeaderList::FoldLine(const std::string& AString) const {
  TOwnedPtr<TStrings> LResult(new TStringList());
  FoldLineToList(AString, LResult.get());
  return LResult;
}

void TIdHeaderList::FoldAndInsert(const std::string& AString, int AIndex) {
  TOwnedPtr<TStrings> LPieces = FoldLine(AString);
  const int n = LPieces->Count();
  if (n == 0) {
    // Nothing to put in its place: replacing the line by no pieces removes it.
    Delete(AIndex);
    return;
  }
  if (n == 1) {
    Put(AIndex, LPieces->Get(0));
    return;
  }
  // The lines after AIndex are taken off the end and put back after the
  // pieces: inserting each piece in place would move all of them (and the
  // pieces before it) once per piece, quadratic in a long folded value.
  std::vector<std::string> LTail;
  LTail.reserve(static_cast<std::size_t>(Count() - AIndex - 1));
  for (int i = Count() - 1; i > AIndex; --i) {
    LTail.push_back(Get(i));
    Delete(i);
  }
  Put(AIndex, LPieces->Get(0));
  for (int i = 1; i < n; ++i) Add(LPieces->Get(i));
  for (auto It = LTail.rbegin(); It != LTail.rend(); ++It) Add(*It);
}

void TIdHeaderList::DeleteFoldedLines(int AIndex) {
  const int LNext = AIndex + 1;
  while (LNext < Count() && IsContinuation(StringRef(LNext))) Delete(LNext);
}

// ---------------------------------------------------------------- parameters

TIdHeaderQuotingType TIdHeaderList::ParamQuoting(const std::string& AName) const {
  const bool LIsMIMEHeader = TextIsSame(AName, "Content-Type") || TextIsSame(AName, "Content-Disposition");
  if (FQuoteType == QuoteRFC822 && LIsMIMEHeader) return QuoteMIME;
  if (FQuoteType == QuoteMIME && !LIsMIMEHeader) return QuoteRFC822;
  return FQuoteType;
}

std::string TIdHeaderList::GetParam(const std::string& AName, const std::string& AParam) const {
  const std::string LValue = GetValue(AName);
  if (LValue.empty()) return std::string();
  return ExtractHeaderSubItem(LValue, AParam, ParamQuoting(AName));
}

void TIdHeaderList::SetParam(const std::string& AName, const std::string& AParam, const std::string& AValue) {
  SetValue(AName, ReplaceHeaderSubItem(GetValue(AName), AParam, AValue, ParamQuoting(AName)));
}

std::string TIdHeaderList::GetAllParams(const std::string& AName) const {
  const std::string LValue = GetValue(AName);
  std::string::size_type LPos = LValue.find(';');
  if (LPos == std::string::npos) return std::string();
  return Trim(LValue.substr(LPos + 1));
}

void TIdHeaderList::SetAllParams(const std::string& AName, const std::string& AValue) {
  const std::string LValue = GetValue(AName);
  if (LValue.empty()) return;
  std::string LNew = ExtractHeaderItem(LValue);
  if (!AValue.empty()) LNew += "; " + AValue;
  SetValue(AName, LNew);
}

// ---------------------------------------------------------------- conversions

void TIdHeaderList::AddStrings(const TStrings* AStrings) {
  if (!AStrings) return;
  if (dynamic_cast<const TIdHeaderList*>(AStrings)) {
    TStringList::AddStrings(AStrings);
    return;
  }
  AddStdValues(AStrings);
}

void TIdHeaderList::AddStdValues(const TStrings* ASrc) {
  if (!ASrc) return;
  BeginUpdate();
  TScopeGuard LEnd([this] { EndUpdate(); });
  for (int i = 0; i < ASrc->Count(); ++i) AddValue(ASrc->Names(i), ASrc->ValueFromIndex(i));
}

void TIdHeaderList::ConvertToStdValues(TStrings* ADest) const {
  if (!ADest) return;
  ADest->BeginUpdate();
  TScopeGuard LEnd([ADest] { ADest->EndUpdate(); });
  int i = 0;
  while (i < Count()) {
    std::string LName = GetName(i);
    const std::string LValue = GetValueFromLine(i);
    LName += ADest->GetNameValueSeparator();
    LName += LValue;
    ADest->Add(LName);
  }
}

void TIdHeaderList::AssignTo(TPersistent* ADest) {
  auto* LDest = dynamic_cast<TStrings*>(ADest);
  if (LDest && !dynamic_cast<TIdHeaderList*>(ADest)) {
    ConvertToStdValues(LDest);
    return;
  }
  TStringList::AssignTo(ADest);
}
