// The header list: a block of header lines read by name, written by name,
// copied to and from name=value lists, and its structured parameters.
//
// Input: a flags byte (quoting type in bits 0-1, bit 2 reads without
// unfolding), a fold width byte (0 keeps the default), the header block up
// to its first empty line, then one line each for a header name, a value, a
// parameter name and a parameter value that the operations use.
//
// Properties:
// - reading walks every header once: each read ends after the header's
//   continuation lines, skipping lands where reading does, values carry no
//   blanks or control characters at either end, and a name lookup finds the
//   first line of that name;
// - the block written as text and read again has the same lines and the
//   same values; copied into a plain name=value list and back it gives every
//   header's value again;
// - a value set by name reads back as it was set however it was folded, the
//   other headers keep their values (how wide the folded pieces are is the
//   wrapping rule's business, which lets a piece run a little over);
// - setting one parameter changes that parameter only: it reads back as set,
//   the main item and every other parameter stay.
#include <set>
#include <string>
#include <vector>

#include "Classes.h"
#include "FuzzSupport.h"
#include "IdGlobalProtocols.h"
#include "IdHeaderList.h"

namespace {

bool IsLWS(char C) {
  return C == ' ' || C == '\t';
}

bool IsTokenChar(char C) {
  if ((C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos;
}

std::string Token(const std::string& AText, const char* ADefault) {
  std::string LToken;
  for (char C : AText)
    if (IsTokenChar(C)) LToken += C;
  return LToken.empty() ? ADefault : LToken;
}

// Words of printable characters without commas and quotes, one space apart:
// a value that folding may break only at its spaces.
std::string Words(const std::string& AText) {
  std::string LResult;
  std::string LWord;
  auto LFlush = [&] {
    if (LWord.empty()) return;
    if (!LResult.empty()) LResult += ' ';
    LResult += LWord;
    LWord.clear();
  };
  for (unsigned char C : AText) {
    if (C > ' ' && C < 0x7F && C != ',' && C != '"')
      LWord += static_cast<char>(C);
    else
      LFlush();
  }
  LFlush();
  return LResult;
}

struct THeader {
  int Start;
  int End;
  std::string Name;
  std::string Value;
};

// The headers as reading sees them, with the checks of a single walk.
std::vector<THeader> Walk(const TIdHeaderList& AList) {
  std::vector<THeader> LHeaders;
  int i = 0;
  while (i < AList.Count()) {
    const int LStart = i;
    const std::string LName = AList.GetName(i);
    const std::string LValue = AList.GetValueFromLine(i);
    FUZZ_CHECK(i > LStart && i <= AList.Count(), "read did not advance within the list");
    int LSkip = LStart;
    AList.SkipValueAtLine(LSkip);
    FUZZ_CHECK(LSkip == i, "skipping and reading end on different lines at " + std::to_string(LStart));
    if (!LValue.empty()) {
      FUZZ_CHECK(
          static_cast<unsigned char>(LValue.front()) > ' ' && static_cast<unsigned char>(LValue.back()) > ' ',
          "value not trimmed: " + fuzz::Shown(LValue));
    }
    LHeaders.push_back({LStart, i, LName, LValue});
  }
  return LHeaders;
}

// The first header of that name, as a name lookup must find it: names that
// start with a blank are those of continuation lines, which a lookup may
// find too, so they are left out.
const THeader* FirstNamed(const std::vector<THeader>& AHeaders, const std::string& AName) {
  for (const THeader& H : AHeaders)
    if (TextIsSame(H.Name, AName)) return &H;
  return nullptr;
}

void CheckLookups(const TIdHeaderList& AList, const std::vector<THeader>& AHeaders) {
  for (const THeader& H : AHeaders) {
    if (H.Name.empty() || IsLWS(H.Name[0])) continue;
    const int LIndex = AList.IndexOfName(H.Name);
    FUZZ_CHECK(LIndex >= 0 && LIndex <= H.Start && TextIsSame(AList.GetName(LIndex), H.Name),
               "lookup of " + fuzz::Shown(H.Name));
    for (int k = 0; k < LIndex; ++k)
      FUZZ_CHECK(!TextIsSame(AList.GetName(k), H.Name), "lookup missed an earlier line");
    if (AList.GetUnfoldLines() && FirstNamed(AHeaders, H.Name)->Start == LIndex) {
      FUZZ_CHECK(AList.Values(H.Name) == FirstNamed(AHeaders, H.Name)->Value,
                 "value by name differs from the walk for " + fuzz::Shown(H.Name));
      TStringList LAll;
      AList.Extract(H.Name, &LAll);
      int LCount = 0;
      for (const THeader& G : AHeaders) LCount += TextIsSame(G.Name, H.Name) ? 1 : 0;
      FUZZ_CHECK(LAll.Count() == LCount && LAll.Get(0) == AList.Values(H.Name),
                 "Extract of " + fuzz::Shown(H.Name));
    }
  }
}

void CheckTextRoundTrip(const TIdHeaderList& AList, const std::vector<THeader>& AHeaders) {
  for (int i = 0; i < AList.Count(); ++i)
    if (AList.Get(i).find('\r') != std::string::npos) return;
  TIdHeaderList LAgain(QuoteHTTP);
  LAgain.SetUnfoldLines(AList.GetUnfoldLines());
  LAgain.SetText(AList.Text());
  FUZZ_CHECK(LAgain.Count() == AList.Count(), "line count after writing and reading the block");
  for (int i = 0; i < AList.Count(); ++i)
    FUZZ_CHECK(LAgain.Get(i) == AList.Get(i), "line " + std::to_string(i));
  const std::vector<THeader> LWalk = Walk(LAgain);
  FUZZ_CHECK(LWalk.size() == AHeaders.size(), "header count after writing and reading the block");
  for (std::size_t i = 0; i < LWalk.size(); ++i)
    FUZZ_CHECK(LWalk[i].Name == AHeaders[i].Name && LWalk[i].Value == AHeaders[i].Value,
               "header " + std::to_string(i) + " after writing and reading the block");
}

void CheckStdValues(TIdHeaderList& AList, const std::vector<THeader>& AHeaders) {
  TStringList LPlain;
  AList.AssignTo(&LPlain);
  FUZZ_CHECK(LPlain.Count() == static_cast<int>(AHeaders.size()), "one name=value entry per header");
  for (std::size_t i = 0; i < AHeaders.size(); ++i)
    FUZZ_CHECK(LPlain.Get(static_cast<int>(i)) == AHeaders[i].Name + "=" + AHeaders[i].Value,
               "entry " + std::to_string(i) + ": " + fuzz::Shown(LPlain.Get(static_cast<int>(i))));
  if (!AList.GetUnfoldLines()) return;
  TIdHeaderList LBack(QuoteHTTP);
  LBack.AddStrings(&LPlain);
  // Each entry comes back as the header named by its text before the first
  // "=" (a name holding "=" is cut there), valued with the rest; entries
  // without a name or a value add nothing.
  std::vector<std::pair<std::string, std::string>> LEntries;
  for (const THeader& H : AHeaders) {
    const std::string LEntry = H.Name + "=" + H.Value;
    const std::size_t LEq = LEntry.find('=');
    std::string LName = LEntry.substr(0, LEq), LValue = LEntry.substr(LEq + 1);
    if (!LName.empty() && !LValue.empty()) LEntries.emplace_back(LName, Trim(LValue));
  }
  std::set<std::string> LSeen;
  for (const auto& [LName, LValue] : LEntries) {
    if (IsLWS(LName[0]) || !LSeen.insert(fuzz::Lower(LName)).second) continue;
    FUZZ_CHECK(LBack.Values(LName) == LValue, "name=value copy of " + fuzz::Shown(LName) + ": " +
                                                  fuzz::Shown(LBack.Values(LName)) + " for " +
                                                  fuzz::Shown(LValue));
  }
}

void CheckSetValue(TIdHeaderList& AList, const std::string& AName, const std::string& AValue) {
  AList.SetUnfoldLines(true);
  AList.SetFoldLines(true);
  std::vector<THeader> LBefore = Walk(AList);
  AList.SetValue(AName, AValue);
  std::vector<THeader> LAfter = Walk(AList);
  const std::string LRead = AList.Values(AName);
  if (AValue.find(',') == std::string::npos) {
    FUZZ_CHECK(LRead == AValue, "set " + fuzz::Shown(AValue) + ", read " + fuzz::Shown(LRead));
  } else {
    // A break after a comma comes back as a comma and a blank.
    auto LNoBlanks = [](std::string S) {
      std::erase(S, ' ');
      return S;
    };
    FUZZ_CHECK(LNoBlanks(LRead) == LNoBlanks(AValue),
               "set " + fuzz::Shown(AValue) + ", read " + fuzz::Shown(LRead));
  }
  for (const THeader& H : LBefore) {
    if (H.Name.empty() || IsLWS(H.Name[0]) || TextIsSame(H.Name, AName)) continue;
    const THeader* LNow = FirstNamed(LAfter, H.Name);
    const THeader* LWas = FirstNamed(LBefore, H.Name);
    FUZZ_CHECK(LNow && LNow->Value == LWas->Value,
               "setting " + fuzz::Shown(AName) + " changed " + fuzz::Shown(H.Name));
  }
  FUZZ_CHECK(AList.IndexOfName(AName) >= 0, "the header set is not found");
}

void CheckParams(TIdHeaderQuotingType AQuote, const std::string& AValue, const std::string& AParam,
                 const std::string& AParamValue) {
  if (AQuote == QuotePlain) return;
  TIdHeaderList LList(AQuote);
  LList.SetFoldLines(false);
  const std::string LName = "Content-Type";
  LList.SetValue(LName, AValue);
  const std::string LOld = LList.Values(LName);
  if (ExtractHeaderItem(LOld).empty()) return;
  TStringList LBefore;
  SplitHeaderSubItems(LOld, &LBefore, AQuote == QuoteRFC822 ? QuoteMIME : AQuote);
  // Only the first of several same-named parameters is replaced; a later one
  // would still be found after the first is removed.
  int LTimes = 0;
  for (int i = 0; i < LBefore.Count(); ++i) LTimes += TextIsSame(LBefore.GetName(i), AParam) ? 1 : 0;
  if (LTimes > 1) return;
  LList.SetParam(LName, AParam, AParamValue);
  const std::string LNew = LList.Values(LName);
  FUZZ_CHECK(ExtractHeaderItem(LNew) == ExtractHeaderItem(LOld),
             "main item changed: " + fuzz::Shown(LOld) + " -> " + fuzz::Shown(LNew));
  FUZZ_CHECK(LList.Params(LName, AParam) == Trim(AParamValue),
             "parameter set to " + fuzz::Shown(AParamValue) + " reads " +
                 fuzz::Shown(LList.Params(LName, AParam)) + " in " + fuzz::Shown(LNew));
  std::set<std::string> LSeen;
  for (int i = 0; i < LBefore.Count(); ++i) {
    const std::string LOther = LBefore.GetName(i);
    if (TextIsSame(LOther, AParam) || !LSeen.insert(fuzz::Lower(LOther)).second) continue;
    FUZZ_CHECK(
        LList.Params(LName, LOther) == LBefore.ValueFromIndex(i),
        "parameter " + fuzz::Shown(LOther) + " changed: " + fuzz::Shown(LOld) + " -> " + fuzz::Shown(LNew));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::uint8_t LFlags = R.Byte();
  const std::uint8_t LWidth = R.Byte();
  const auto LQuote = static_cast<TIdHeaderQuotingType>(LFlags & 3);
  TIdHeaderList LList(LQuote);
  if (LWidth > 0) LList.SetFoldLength(LWidth);
  LList.SetUnfoldLines((LFlags & 4) == 0);
  for (int n = 0; n < 64 && !R.AtEnd(); ++n) {
    const std::string LLine = R.Line();
    if (LLine.empty()) break;
    LList.Add(LLine);
  }
  const std::string LName = Token(R.Line(), "X-Fuzz");
  const std::string LValue = R.Line();
  const std::string LParam = Token(R.Line(), "charset");
  std::string LParamValue = R.Line();
  for (char& C : LParamValue)
    if (static_cast<unsigned char>(C) < ' ' || static_cast<unsigned char>(C) > 0x7E) C = '.';

  FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    const std::vector<THeader> LHeaders = Walk(LList);
    CheckLookups(LList, LHeaders);
    CheckTextRoundTrip(LList, LHeaders);
    CheckStdValues(LList, LHeaders);
    const std::string LWords = Words(LValue);
    if (!LWords.empty()) CheckSetValue(LList, LName, LWords);
    std::string LRawValue = LValue;
    for (char& C : LRawValue)
      if (C == '\r' || C == '\0') C = ' ';
    CheckParams(LQuote, LRawValue, LParam, LParamValue);
  });
  return 0;
}
