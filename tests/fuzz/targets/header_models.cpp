// The HTTP header models: any header block processed into properties,
// written back as header lines, and processed again; range texts.
//
// Input: a flags byte (bit 0: the request model instead of the response
// model), then header lines up to the end.
//
// Properties:
// - no exception escapes;
// - writing the properties of a processed block and processing what was
//   written is a fixed point after one round: the second and third writes
//   are the same lines, and the properties of the second round equal the
//   first's (dates to the second, since the date texts carry no more);
// - a content length counts exactly when it is 0 or more; a content type
//   written with its charset gives the same type and charset again;
// - a range list's text, set again, reads back the same.
#include <cmath>
#include <string>
#include <vector>

#include "DateTime.h"
#include "FuzzSupport.h"
#include "IdGlobalProtocols.h"
#include "IdHTTPHeaderInfo.h"

namespace {

std::vector<std::string> Lines(const TStrings* AList) {
  std::vector<std::string> LResult;
  for (int i = 0; i < AList->Count(); ++i) LResult.push_back(AList->Get(i));
  return LResult;
}

std::string Show(const std::vector<std::string>& ALines) {
  std::string S;
  for (const std::string& L : ALines) S += "\n  " + fuzz::Shown(L);
  return S;
}

TDateTime ToSecond(TDateTime A) {
  int h, n, s, ms;
  DecodeTime(A, h, n, s, ms);
  return IncMilliSecond(A, -ms);
}

bool SameSecond(TDateTime A, TDateTime B) {
  return std::fabs(ToSecond(A) - ToSecond(B)) * 86400.0 < 0.5;
}

// Whether every range of a range list text starts with a number or is a
// suffix range: a start that is no number is kept as -1 beside its end,
// which reads back as "-1-<end>", a suffix range of nothing.
bool RangeStartsRead(const std::string& AText) {
  std::string LList = AText;
  const std::size_t LEq = LList.find('=');
  if (LEq != std::string::npos) LList.erase(0, LEq + 1);
  std::size_t LStart = 0;
  while (LStart <= LList.size()) {
    std::size_t LEnd = LList.find(',', LStart);
    if (LEnd == std::string::npos) LEnd = LList.size();
    const std::string LPiece = Trim(LList.substr(LStart, LEnd - LStart));
    const std::string LLeft = LPiece.substr(0, LPiece.find('-'));
    if (!LPiece.empty() && !LLeft.empty() &&
        (LLeft.find_first_not_of("0123456789") != std::string::npos || LLeft.size() > 18))
      return false;
    LStart = LEnd + 1;
  }
  return true;
}

struct TEntityState {
  std::string CacheControl, CharSet, Connection, ContentDisposition, ContentEncoding, ContentLanguage;
  std::int64_t ContentLength, RangeStart, RangeEnd, RangeInstance;
  bool HasContentLength;
  std::string RangeUnits, ContentType, ContentVersion, ETag, Pragma, TransferEncoding;
  TDateTime Date, Expires, LastModified;
  // The request's or the response's own fields that its writer writes.
  std::vector<std::string> More;
  bool IsResponse = false;
};

TEntityState StateOf(const TIdEntityHeaderInfo& M, bool AWithRange) {
  TEntityState S{M.GetCacheControl(),
                 M.GetCharSet(),
                 M.GetConnection(),
                 M.GetContentDisposition(),
                 M.GetContentEncoding(),
                 M.GetContentLanguage(),
                 M.GetContentLength(),
                 M.GetContentRangeStart(),
                 M.GetContentRangeEnd(),
                 M.GetContentRangeInstanceLength(),
                 M.GetHasContentLength(),
                 M.GetContentRangeUnits(),
                 M.GetContentType(),
                 M.GetContentVersion(),
                 M.GetETag(),
                 M.GetPragma(),
                 M.GetTransferEncoding(),
                 M.GetDate(),
                 M.GetExpires(),
                 M.GetLastModified(),
                 {},
                 false};
  if (auto* R = dynamic_cast<const TIdRequestHeaderInfo*>(&M)) {
    S.More = {R->GetAccept(),         R->GetAcceptCharset(),  R->GetAcceptEncoding(), R->GetAcceptLanguage(),
              R->GetHost(),           R->GetFrom(),           R->GetReferer(),        R->GetUserAgent(),
              R->GetMethodOverride(), R->GetProxyConnection()};
    if (AWithRange) S.More.push_back(R->GetRange());
  } else if (auto* P = dynamic_cast<const TIdResponseHeaderInfo*>(&M)) {
    // The response model writes only these of its own (a client reads
    // responses; the others are for servers).
    S.More = {P->GetAcceptPatch(), P->GetAcceptRanges()};
    S.IsResponse = true;
  }
  return S;
}

// AFirst is the state read from the original block, ASecond the state read
// from what AFirst wrote. Dates that were not written (none, or before
// 1899-12-30, which the writer leaves out) are not compared.
void CheckSameState(const TEntityState& A, const TEntityState& B, const std::string& AContext) {
  const std::string LMsg = "properties differ after writing and reading: " + AContext;
  FUZZ_CHECK(A.CacheControl == B.CacheControl && A.Connection == B.Connection &&
                 A.ContentDisposition == B.ContentDisposition && A.ContentEncoding == B.ContentEncoding &&
                 A.ContentLanguage == B.ContentLanguage && A.ContentVersion == B.ContentVersion &&
                 A.ETag == B.ETag && A.Pragma == B.Pragma && A.TransferEncoding == B.TransferEncoding,
             LMsg + " (text fields)");
  // Parameters that are no name=value pair are dropped when the charset is
  // written into the type; the media type and the charset must stay.
  // A charset without a media type ("; charset=x") has no header to be
  // written in. A parameter value is written trimmed, so a charset with
  // blanks or control characters at its ends comes back without them, and
  // one made of nothing else is not written (the type's default comes back).
  const std::string LCharSet = Trim(A.CharSet);
  FUZZ_CHECK(ExtractHeaderItem(A.ContentType) == ExtractHeaderItem(B.ContentType) &&
                 (LCharSet == B.CharSet || A.ContentType.empty() || LCharSet.empty()),
             LMsg + " content type " + fuzz::Shown(A.ContentType) + " charset " + fuzz::Shown(A.CharSet) +
                 " became " + fuzz::Shown(B.ContentType) + " charset " + fuzz::Shown(B.CharSet));
  FUZZ_CHECK(A.ContentLength == B.ContentLength && A.HasContentLength == B.HasContentLength,
             LMsg + " (length)");
  // A start or an end that was no number stays -1 beside the other one and
  // is written as "-1-<end>" or "*", which read as no range: the same
  // garbage in, the same out. Whole ranges must come back.
  if ((A.RangeEnd >= 0 || A.RangeInstance >= 0) && (A.RangeStart >= 0) == (A.RangeEnd >= 0))
    FUZZ_CHECK(A.RangeStart == B.RangeStart && A.RangeEnd == B.RangeEnd && A.RangeInstance == B.RangeInstance,
               LMsg + " (content range " + std::to_string(A.RangeStart) + "-" + std::to_string(A.RangeEnd) +
                   "/" + std::to_string(A.RangeInstance) + " became " + std::to_string(B.RangeStart) + "-" +
                   std::to_string(B.RangeEnd) + "/" + std::to_string(B.RangeInstance) + ")");
  if (A.Date > 0) FUZZ_CHECK(SameSecond(A.Date, B.Date), LMsg + " (Date)");
  if (A.Expires > 0) FUZZ_CHECK(SameSecond(A.Expires, B.Expires), LMsg + " (Expires)");
  // Only the response writes Last-Modified (the request's is its
  // If-Modified-Since).
  if (A.IsResponse && A.LastModified > 0)
    FUZZ_CHECK(SameSecond(A.LastModified, B.LastModified), LMsg + " (Last-Modified)");
  FUZZ_CHECK(A.More == B.More, LMsg + " (own fields)" + Show(A.More) + "\nbecame" + Show(B.More));
}

template <class TModel>
void RoundTrip(const std::vector<std::string>& AInput, bool AIsRequest) {
  TModel M1(nullptr), M2(nullptr), M3(nullptr);
  for (const std::string& L : AInput) M1.GetRawHeaders()->Add(L);
  M1.ProcessHeaders();
  const bool LWithRange = RangeStartsRead(M1.GetRawHeaders()->Values("Range"));
  FUZZ_CHECK(M1.GetHasContentLength() == (M1.GetContentLength() >= 0), "HasContentLength");
  const TEntityState S1 = StateOf(M1, LWithRange);
  M1.SetHeaders();
  const std::vector<std::string> W1 = Lines(M1.GetRawHeaders());
  for (const std::string& L : W1) M2.GetRawHeaders()->Add(L);
  M2.ProcessHeaders();
  const TEntityState S2 = StateOf(M2, LWithRange);
  M2.SetHeaders();
  const std::vector<std::string> W2 = Lines(M2.GetRawHeaders());
  for (const std::string& L : W2) M3.GetRawHeaders()->Add(L);
  M3.ProcessHeaders();
  M3.SetHeaders();
  const std::vector<std::string> W3 = Lines(M3.GetRawHeaders());
  const std::string LContext = "read" + Show(AInput) + "\nwrote" + Show(W1) + "\nthen" + Show(W2);
  // The request model's Range is written from its ranges, whose text is
  // checked on its own below; a range text it could not read would drop.
  (void)AIsRequest;
  CheckSameState(S1, S2, LContext);
  FUZZ_CHECK(W2 == W3, "the second write is not a fixed point: " + LContext + "\nthen" + Show(W3));
}

void CheckRanges(const std::string& AText) {
  if (!RangeStartsRead(AText)) return;
  TIdEntityRanges LRanges(nullptr);
  LRanges.SetText(AText);
  const std::string LFirst = LRanges.GetText();
  TIdEntityRanges LAgain(nullptr);
  LAgain.SetText(LFirst);
  FUZZ_CHECK(LAgain.GetText() == LFirst, "range text " + fuzz::Shown(AText) + " reads " +
                                             fuzz::Shown(LFirst) + ", set again " +
                                             fuzz::Shown(LAgain.GetText()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::uint8_t LFlags = R.Byte();
  std::vector<std::string> LLines;
  while (!R.AtEnd() && LLines.size() < 64) LLines.push_back(R.Line());
  FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    if (LFlags & 1)
      RoundTrip<TIdRequestHeaderInfo>(LLines, true);
    else
      RoundTrip<TIdResponseHeaderInfo>(LLines, false);
    for (const std::string& L : LLines)
      if (TextStartsWith(L, "Range:")) CheckRanges(L.substr(6));
  });
  return 0;
}
