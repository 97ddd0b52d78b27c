#include "IdHTTPHeaderInfo.h"

#include <climits>
#include <limits>

#include "IdBaseComponent.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"

std::string GIdDefaultUserAgent = "Mozilla/3.0 (compatible; Net Library)";

namespace {

constexpr char DefaultAccept[] = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// A decimal number, optionally signed; false for anything else, an overflow
// included. Lengths and positions on the wire are plain digits: the other
// integer forms of the platform ("$1F", "0x1F") are no numbers here.
bool TryDecimal(const std::string& AText, bool AAllowSign, std::int64_t& VValue) {
  // VValue is written on success alone, so a caller must not read it after false. The magnitude is
  // built as a positive number and negated at the end.
  std::string::size_type i = 0;
  bool LNegative = false;
  if (AAllowSign && !AText.empty() && (AText[0] == '-' || AText[0] == '+')) {
    LNegative = AText[0] == '-';
    i = 1;
  }
  // Rejects an empty text and also a lone sign, which would otherwise come out as 0.
  if (i >= AText.size()) return false;
  std::int64_t LValue = 0;
  for (; i < AText.size(); ++i) {
    const char C = AText[i];
    if (C < '0' || C > '9') return false;
    // Tests before multiplying, since signed overflow is undefined. The maximum ends in ...807:
    // with 922337203685477580 read so far, a next digit 7 still fits, while 8 lowers the limit to
    // ...579 and is refused.
    if (LValue > (std::numeric_limits<std::int64_t>::max() - (C - '0')) / 10) return false;
    LValue = LValue * 10 + (C - '0');
  }
  VValue = LNegative ? -LValue : LValue;
  return true;
}

// A length or position: the trimmed digits, or -1.
std::int64_t DecimalOrMinusOne(const std::string& AText) {
  std::int64_t LValue;
  // Signs are not allowed here, so "-5" gives -1 just as "abc" or an empty text does; -1 therefore
  // always means "no usable number".
  return TryDecimal(Trim(AText), false, LValue) ? LValue : -1;
}

// Now plus ASeconds (0 or more), at most the last moment of 9999, the last
// year the date routines represent: a larger count from a server would give
// a date that decodes and formats as garbage.
TDateTime SecondsFromNow(std::int64_t ASeconds) {
  static const TDateTime LLatest = EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999);
  const TDateTime LNow = Now();
  // Dates count in days, so seconds are divided by 86400: 43200 seconds become 0.5.
  const double LDays = static_cast<double>(ASeconds) / 86400.0;
  // Compares the count with the days still left before LLatest, so an oversized sum is never
  // formed.
  return LDays >= LLatest - LNow ? LLatest : LNow + LDays;
}

std::string HttpDate(TDateTime ALocal) {
  // The fields hold local time while HTTP dates are in GMT, so each date passes through here
  // before it is written.
  return DateTimeGMTToHttpStr(LocalTimeToUTCTime(ALocal));
}

// Leaves the header out altogether when the value is empty, which is how an unset text field stays
// off the wire.
void SetIfNotEmpty(TIdHeaderList* AHeaders, const char* AName, const std::string& AValue) {
  if (!AValue.empty()) AHeaders->SetValue(AName, AValue);
}

// The Text rows a model reads, and all rows it writes, in the table's order.
template <class T>
void ReadHeaderFields(T& AModel, std::span<const TIdHeaderField<T>> AFields, const TIdHeaderList& AHeaders) {
  for (const auto& F : AFields)
    if (F.Text && F.Use != huWrite) AModel.*F.Text = AHeaders.Values(F.Name);
}

template <class T>
void WriteHeaderFields(T& AModel, std::span<const TIdHeaderField<T>> AFields, TIdHeaderList* AHeaders) {
  for (const auto& F : AFields) {
    if (F.Use == huRead) continue;
    if (F.Text)
      SetIfNotEmpty(AHeaders, F.Name, AModel.*F.Text);
    else
      (AModel.*F.Write)(AHeaders);
  }
}

// The caller owns the list. The fold length is set to the largest int so that long values stay on
// one line.
TIdHeaderList* NewHTTPHeaderList() {
  auto* LList = new TIdHeaderList(QuoteHTTP);
  LList->SetFoldLength(INT_MAX);
  return LList;
}

// The value of an Authorization or Proxy-Authorization header: from the
// attached scheme, or, with Basic switched on, from a Basic scheme made here
// and kept, so that later requests and the client's authentication steps see
// the object that produced the header.
std::string AuthorizationValue(TIdAuthentication*& VAuthentication, bool ABasic, const std::string& AUserName,
                               const std::string& APassword) {
  // The reference parameter is the caller's own field, so a scheme made here is stored there and
  // freed by that owner. User name and password are handed over at creation only; a scheme already
  // attached is used as it is, whatever ABasic says.
  if (!VAuthentication) {
    if (!ABasic) return std::string();
    VAuthentication = new TIdBasicAuthentication();
    VAuthentication->SetUserName(AUserName);
    VAuthentication->SetPassword(APassword);
  }
  return VAuthentication->Authentication();
}

}  // namespace

// -------------------------------------------------------- TIdEntityHeaderInfo

TIdEntityHeaderInfo::TIdEntityHeaderInfo(TPersistent* AOwner)
    : FOwner(AOwner), FRawHeaders(NewHTTPHeaderList()), FCustomHeaders(NewHTTPHeaderList()) {
  // The call is qualified because a derived part does not exist yet at this point; each derived
  // constructor runs its own Clear afterwards.
  TIdEntityHeaderInfo::Clear();
}

TIdEntityHeaderInfo::~TIdEntityHeaderInfo() {
  FreeAndNil(FCustomHeaders);
  FreeAndNil(FRawHeaders);
}

void TIdEntityHeaderInfo::Clear() {
  FConnection.clear();
  FContentVersion.clear();
  FContentDisposition.clear();
  FContentEncoding.clear();
  FContentLanguage.clear();
  FContentType.clear();
  FCharSet.clear();
  // Only the value: HasContentLength keeps what the last setter or
  // ProcessHeaders left.
  FContentLength = -1;
  FContentRangeStart = -1;
  FContentRangeEnd = -1;
  FContentRangeInstanceLength = -1;
  FContentRangeUnits.clear();
  FCacheControl.clear();
  FDate = 0;
  FExpires = 0;
  FETag.clear();
  FLastModified = 0;
  FPragma.clear();
  FTransferEncoding.clear();
  FRawHeaders->Clear();
  FCustomHeaders->Clear();
}

void TIdEntityHeaderInfo::SetContentLength(std::int64_t AValue) {
  // Any negative value means "no length", and 0 is a real length: an empty body still gets its
  // Content-Length header.
  FContentLength = AValue;
  FHasContentLength = AValue >= 0;
}

// Splits the charset off the media type: "text/html; charset=utf-8" stores "text/html" and sets
// FCharSet to "utf-8". Without a charset in the value, an FCharSet already set is kept, and a
// default is chosen only for text types: "text/xml" gives us-ascii, "text/plain" gives ISO-8859-1,
// "image/png" gives none.
void TIdEntityHeaderInfo::SetContentType(const std::string& AValue) {
  if (AValue.empty()) {
    FContentType.clear();
    FCharSet.clear();
    return;
  }
  std::string LCharSet;
  // Every charset goes, the first one counts: one left behind would contradict
  // CharSet and take its place when the headers are written.
  FContentType = RemoveHeaderSubItems(AValue, "charset", LCharSet, QuoteHTTP);
  // While the owning component is still loading, the method ends here with the type stored and
  // FCharSet untouched, so no default is put in.
  if (auto* LComponent = dynamic_cast<TIdInitializerComponent*>(FOwner);
      LComponent && LComponent->IsLoading())
    return;
  if (LCharSet.empty() && FCharSet.empty() && IsHeaderMediaType(AValue, "text")) {
    // The defaults of RFC 3023 for XML text and of HTTP/1.1 for other text.
    const std::string LSubType = ExtractHeaderMediaSubType(AValue);
    if (TextIsSame(LSubType, "xml") || TextIsSame(LSubType, "xml-external-parsed-entity") ||
        TextEndsWith(LSubType, "+xml"))
      LCharSet = "us-ascii";
    else
      LCharSet = "ISO-8859-1";
  }
  if (!LCharSet.empty()) FCharSet = LCharSet;
}

void TIdEntityHeaderInfo::SetCustomHeaders(const TIdHeaderList* AValue) {
  // Clearing comes before copying, so assigning the list to itself would empty it without this
  // test. The lines are copied and the caller keeps its list.
  if (AValue == FCustomHeaders) return;
  FCustomHeaders->Clear();
  FCustomHeaders->AddStrings(AValue);
}

std::span<const TIdHeaderField<TIdEntityHeaderInfo>> TIdEntityHeaderInfo::HeaderFields() {
  using T = TIdEntityHeaderInfo;
  static const TIdHeaderField<T> LFields[] = {
      {"Connection", &T::FConnection},
      {"Content-Version", &T::FContentVersion},
      {"Content-Disposition", &T::FContentDisposition},
      {"Content-Encoding", &T::FContentEncoding},
      {"Content-Language", &T::FContentLanguage},
      {"Content-Type", nullptr, &T::WriteContentType},
      {"Content-Length", nullptr, &T::WriteContentLength},
      {"Content-Range", nullptr, &T::WriteContentRange},
      {"Cache-control", &T::FCacheControl},
      {"Date", nullptr, &T::WriteDate},
      {"ETag", &T::FETag},
      {"Expires", nullptr, &T::WriteExpires},
      {"Pragma", &T::FPragma},
      {"Transfer-Encoding", &T::FTransferEncoding},
  };
  return LFields;
}

void TIdEntityHeaderInfo::ProcessHeaders() {
  const TIdHeaderList& H = *FRawHeaders;
  ReadHeaderFields(*this, HeaderFields(), H);
  SetContentType(H.Values("Content-Type"));
  SetContentLength(DecimalOrMinusOne(H.Values("Content-Length")));

  FContentRangeStart = -1;
  FContentRangeEnd = -1;
  FContentRangeInstanceLength = -1;
  FContentRangeUnits.clear();
  std::string LRange = H.Values("Content-Range");
  if (!LRange.empty()) {
    FContentRangeUnits = Fetch(LRange, " ");
    std::string LSpan = Fetch(LRange, "/");
    FContentRangeInstanceLength = DecimalOrMinusOne(Fetch(LRange, " "));
    FContentRangeStart = DecimalOrMinusOne(Fetch(LSpan, "-"));
    FContentRangeEnd = DecimalOrMinusOne(LSpan);
  }

  const std::string LDate = H.Values("Date");
  FDate = LDate.empty() ? Now() : GMTToLocalDateTime(LDate);
  FLastModified = GMTToLocalDateTime(H.Values("Last-Modified"));

  // Expires: seconds from now, or a date; a value that is neither means
  // "already expired" (RFC 7234), and a missing header means no expiry.
  const std::string LExpires = Trim(H.Values("Expires"));
  std::int64_t LSeconds;
  if (TryDecimal(LExpires, true, LSeconds)) {
    FExpires = LSeconds >= 0 ? SecondsFromNow(LSeconds) : 0;
  } else if (LExpires.empty()) {
    FExpires = 0;
  } else {
    TDateTime LValue = 0;
    try {
      LValue = GMTToLocalDateTime(LExpires);
    } catch (const Exception&) {
      LValue = 0;
    }
    FExpires = LValue != 0 ? LValue : Now() - 1.0 / 86400.0;
  }
}

void TIdEntityHeaderInfo::SetHeaders() {
  TIdHeaderList* H = FRawHeaders;
  H->Clear();
  WriteHeaderFields(*this, HeaderFields(), H);
  if (FCustomHeaders->Count() > 0) H->AddStrings(FCustomHeaders);
}

void TIdEntityHeaderInfo::WriteContentType(TIdHeaderList* AHeaders) {
  if (FContentType.empty()) return;
  AHeaders->SetValue("Content-Type", FContentType);
  AHeaders->SetParam("Content-Type", "charset", FCharSet);
}

void TIdEntityHeaderInfo::WriteContentLength(TIdHeaderList* AHeaders) {
  if (FContentLength >= 0) AHeaders->SetValue("Content-Length", IntToStr(FContentLength));
}

void TIdEntityHeaderInfo::WriteContentRange(TIdHeaderList* AHeaders) {
  if (!GetHasContentRange() && !GetHasContentRangeInstance()) return;
  std::string LValue = FContentRangeUnits.empty() ? std::string("bytes") : FContentRangeUnits;
  LValue += ' ';
  LValue += GetHasContentRange() ? IntToStr(FContentRangeStart) + "-" + IntToStr(FContentRangeEnd) : "*";
  LValue += '/';
  LValue += GetHasContentRangeInstance() ? IntToStr(FContentRangeInstanceLength) : "*";
  AHeaders->SetValue("Content-Range", LValue);
}

void TIdEntityHeaderInfo::WriteDate(TIdHeaderList* AHeaders) {
  if (FDate > 0) AHeaders->SetValue("Date", HttpDate(FDate));
}

void TIdEntityHeaderInfo::WriteExpires(TIdHeaderList* AHeaders) {
  if (FExpires > 0) AHeaders->SetValue("Expires", HttpDate(FExpires));
}

void TIdEntityHeaderInfo::AssignTo(TPersistent* ADest) {
  // A destination of another kind goes to the base class, which decides what to do with it.
  auto* LDest = dynamic_cast<TIdEntityHeaderInfo*>(ADest);
  if (!LDest) {
    TPersistent::AssignTo(ADest);
    return;
  }
  if (LDest == this) return;
  // Fields are copied directly and not through the setters: SetContentType could put a default
  // charset in the destination, where an exact copy is wanted. A new field of the class has to be
  // added here as well as in Clear.
  LDest->FCacheControl = FCacheControl;
  LDest->FRawHeaders->Assign(FRawHeaders);
  LDest->FCharSet = FCharSet;
  LDest->FConnection = FConnection;
  LDest->FContentDisposition = FContentDisposition;
  LDest->FContentEncoding = FContentEncoding;
  LDest->FContentLanguage = FContentLanguage;
  LDest->FContentLength = FContentLength;
  LDest->FHasContentLength = FHasContentLength;
  LDest->FContentRangeEnd = FContentRangeEnd;
  LDest->FContentRangeStart = FContentRangeStart;
  LDest->FContentRangeInstanceLength = FContentRangeInstanceLength;
  LDest->FContentRangeUnits = FContentRangeUnits;
  LDest->FContentType = FContentType;
  LDest->FContentVersion = FContentVersion;
  LDest->FCustomHeaders->Assign(FCustomHeaders);
  LDest->FDate = FDate;
  LDest->FExpires = FExpires;
  LDest->FETag = FETag;
  LDest->FLastModified = FLastModified;
  LDest->FPragma = FPragma;
  LDest->FTransferEncoding = FTransferEncoding;
}

// ------------------------------------------------------------ TIdEntityRange

void TIdEntityRange::Assign(TPersistent* ASource) {
  if (auto* LSource = dynamic_cast<TIdEntityRange*>(ASource)) {
    FStartPos = LSource->FStartPos;
    FEndPos = LSource->FEndPos;
    FSuffixLength = LSource->FSuffixLength;
    return;
  }
  TCollectionItem::Assign(ASource);
}

std::string TIdEntityRange::GetText() const {
  // With neither position set, the item is a suffix, the last N bytes: 500 gives "-500". An item
  // with nothing set gives an empty text, which the collection's GetText skips.
  if (FStartPos < 0 && FEndPos < 0) return FSuffixLength >= 0 ? "-" + IntToStr(FSuffixLength) : std::string();
  // An open range runs to the end of the resource: start 9500 gives "9500-".
  if (FEndPos < 0) return IntToStr(FStartPos) + "-";
  return IntToStr(FStartPos) + "-" + IntToStr(FEndPos);
}

void TIdEntityRange::SetText(const std::string& AValue) {
  std::string LValue = Trim(AValue);
  if (LValue.empty()) {
    FStartPos = FEndPos = FSuffixLength = -1;
    return;
  }
  // The text before the first dash decides the form: "0-499" is a range, "9500-" an open range
  // with end -1, and "-500" has nothing on the left and so is a suffix.
  const std::string LLeft = Trim(Fetch(LValue, "-"));
  std::string LRight = Trim(LValue);
  // Takes the number up to the first space, so anything after it is ignored.
  const std::string LNumber = Fetch(LRight, " ");
  if (!LLeft.empty()) {
    FStartPos = DecimalOrMinusOne(LLeft);
    FEndPos = DecimalOrMinusOne(LNumber);
    // A suffix and a pair of positions exclude each other, so each branch resets the other form to
    // -1.
    FSuffixLength = -1;
  } else {
    FStartPos = FEndPos = -1;
    FSuffixLength = DecimalOrMinusOne(LNumber);
  }
}

// ----------------------------------------------------------- TIdEntityRanges

TIdEntityRanges::TIdEntityRanges(TPersistent* AOwner)
    : TOwnedCollection(AOwner, ItemClass<TIdEntityRange>()) {}

void TIdEntityRanges::Assign(TPersistent* ASource) {
  if (auto* LSource = dynamic_cast<TIdEntityRanges*>(ASource)) {
    if (LSource == this) return;
    FUnits = LSource->FUnits;
  }
  TOwnedCollection::Assign(ASource);
}

void TIdEntityRanges::SetUnits(const std::string& AValue) {
  FUnits = Trim(AValue);
  // FUnits never stays empty after this call, since GetText puts it in front of the equals sign.
  if (FUnits.empty()) FUnits = "bytes";
}

// Joins the items as in "bytes=0-499,-500". With no usable item the result is empty, without the
// units, so that SetHeaders sends no Range header.
std::string TIdEntityRanges::GetText() const {
  std::string LResult;
  for (int i = 0; i < Count(); ++i) {
    const std::string LText = GetRange(i)->GetText();
    if (LText.empty()) continue;
    if (!LResult.empty()) LResult += ',';
    LResult += LText;
  }
  return LResult.empty() ? LResult : FUnits + "=" + LResult;
}

void TIdEntityRanges::SetText(const std::string& AValue) {
  BeginUpdate();
  // The guard ends the update on every way out, an exception included; otherwise the collection
  // would stay locked in its updating state.
  TScopeGuard LEnd([this] { EndUpdate(); });
  std::string LText = Trim(AValue);
  TOwnedCollection::Clear();
  std::string LUnits;
  // Without an equals sign there are no units: Fetch would take the whole text as units and lose
  // the ranges, so "0-499" is read as a range in bytes.
  if (LText.find('=') != std::string::npos) LUnits = Fetch(LText, "=");
  SetUnits(LUnits);
  while (!LText.empty()) {
    const std::string LPiece = Trim(Fetch(LText, ","));
    // Skips empty pieces, as in "0-499,,600-699".
    if (LPiece.empty()) continue;
    TIdEntityRange* LRange = Add();
    // If parsing throws, the item just added is freed again; Dismiss keeps it once its text has
    // been read.
    TScopeGuard LRemove([LRange] { FreeObject(LRange); });
    LRange->SetText(LPiece);
    LRemove.Dismiss();
  }
}

// ------------------------------------------------------- TIdRequestHeaderInfo

TIdRequestHeaderInfo::TIdRequestHeaderInfo(TPersistent* AOwner)
    : TIdEntityHeaderInfo(AOwner), FRanges(new TIdEntityRanges(this)) {
  // The base constructor ran just the base Clear. This one needs FRanges, which exists by now, and
  // sets the defaults.
  TIdRequestHeaderInfo::Clear();
}

TIdRequestHeaderInfo::~TIdRequestHeaderInfo() {
  FreeAndNil(FAuthentication);
  FreeAndNil(FRanges);
}

void TIdRequestHeaderInfo::Clear() {
  // Accept and User-Agent go back to defaults and not to empty, so a fresh request sends both.
  // GIdDefaultUserAgent is read at each Clear, so a change to it reaches an existing object at its
  // next Clear.
  FAccept = DefaultAccept;
  FAcceptCharset.clear();
  FUserAgent = GIdDefaultUserAgent;
  FBasicAuthentication = false;
  FRanges->Clear();
  FRanges->SetUnits(std::string());
  FMethodOverride.clear();
  TIdEntityHeaderInfo::Clear();
}

void TIdRequestHeaderInfo::SetRanges(TIdEntityRanges* AValue) {
  // Copies the ranges into the object's own collection; the caller keeps AValue, and null is
  // ignored.
  if (AValue) FRanges->Assign(AValue);
}

// Takes ownership: the object passed in is freed here when replaced, or by the destructor. Passing
// the current one again must do nothing, or the scheme in use would be freed.
void TIdRequestHeaderInfo::SetAuthentication(TIdAuthentication* AValue) {
  if (AValue == FAuthentication) return;
  TIdAuthentication* LOld = FAuthentication;
  FAuthentication = AValue;
  FreeObject(LOld);
}

std::span<const TIdHeaderField<TIdRequestHeaderInfo>> TIdRequestHeaderInfo::HeaderFields() {
  using T = TIdRequestHeaderInfo;
  static const TIdHeaderField<T> LFields[] = {
      // A request's own: it is not read back.
      {"Proxy-Connection", &T::FProxyConnection, nullptr, huWrite},
      {"Host", &T::FHost},
      {"Accept", &T::FAccept},
      {"Accept-Charset", &T::FAcceptCharset},
      {"Accept-Encoding", &T::FAcceptEncoding},
      {"Accept-Language", &T::FAcceptLanguage},
      {"From", &T::FFrom},
      {"Referer", &T::FReferer},
      {"User-Agent", &T::FUserAgent},
      {"Range", nullptr, &T::WriteRange},
      {"If-Modified-Since", nullptr, &T::WriteIfModifiedSince},
      {"Authorization", nullptr, &T::WriteAuthorization},
      {"X-HTTP-Method-Override", &T::FMethodOverride},
  };
  return LFields;
}

void TIdRequestHeaderInfo::ProcessHeaders() {
  TIdEntityHeaderInfo::ProcessHeaders();
  const TIdHeaderList& H = *FRawHeaders;
  ReadHeaderFields(*this, HeaderFields(), H);
  FRanges->SetText(H.Values("Range"));
}

void TIdRequestHeaderInfo::SetHeaders() {
  TIdEntityHeaderInfo::SetHeaders();
  WriteHeaderFields(*this, HeaderFields(), FRawHeaders);
}

void TIdRequestHeaderInfo::WriteRange(TIdHeaderList* AHeaders) {
  SetIfNotEmpty(AHeaders, "Range", FRanges->GetText());
}

void TIdRequestHeaderInfo::WriteIfModifiedSince(TIdHeaderList* AHeaders) {
  if (FLastModified > 0) AHeaders->SetValue("If-Modified-Since", HttpDate(FLastModified));
}

void TIdRequestHeaderInfo::WriteAuthorization(TIdHeaderList* AHeaders) {
  SetIfNotEmpty(AHeaders, "Authorization",
                AuthorizationValue(FAuthentication, FBasicAuthentication, FUsername, FPassword));
}

void TIdRequestHeaderInfo::AssignTo(TPersistent* ADest) {
  // Copies the request's part if the destination is a request too. The base call below runs in any
  // case and copies the common fields, so a plain entity header object can also be the
  // destination. FAuthentication is not copied: each object frees its own scheme, and a shared one
  // would be freed twice.
  if (auto* LDest = dynamic_cast<TIdRequestHeaderInfo*>(ADest); LDest && LDest != this) {
    LDest->FAccept = FAccept;
    LDest->FAcceptCharset = FAcceptCharset;
    LDest->FAcceptEncoding = FAcceptEncoding;
    LDest->FAcceptLanguage = FAcceptLanguage;
    LDest->FFrom = FFrom;
    LDest->FUsername = FUsername;
    LDest->FPassword = FPassword;
    LDest->FReferer = FReferer;
    LDest->FUserAgent = FUserAgent;
    LDest->FBasicAuthentication = FBasicAuthentication;
    LDest->FRanges->Assign(FRanges);
    LDest->FMethodOverride = FMethodOverride;
  }
  TIdEntityHeaderInfo::AssignTo(ADest);
}

// ------------------------------------------------------ TIdResponseHeaderInfo

TIdResponseHeaderInfo::TIdResponseHeaderInfo(TPersistent* AOwner)
    : TIdEntityHeaderInfo(AOwner),
      FProxyAuthenticate(NewHTTPHeaderList()),
      FWWWAuthenticate(NewHTTPHeaderList()) {
  // Runs again in full here, now that the two challenge lists exist.
  TIdResponseHeaderInfo::Clear();
}

TIdResponseHeaderInfo::~TIdResponseHeaderInfo() {
  FreeAndNil(FWWWAuthenticate);
  FreeAndNil(FProxyAuthenticate);
}

void TIdResponseHeaderInfo::Clear() {
  TIdEntityHeaderInfo::Clear();
  FAcceptPatch.clear();
  FAcceptRanges.clear();
  FLocation.clear();
  FServer.clear();
  FProxyAuthenticate->Clear();
  FWWWAuthenticate->Clear();
}

void TIdResponseHeaderInfo::SetProxyAuthenticate(const TIdHeaderList* AValue) {
  // As with the custom headers, the list is cleared before the copy, so it must not be its own
  // source.
  if (AValue == FProxyAuthenticate) return;
  FProxyAuthenticate->Clear();
  FProxyAuthenticate->AddStrings(AValue);
}

void TIdResponseHeaderInfo::SetWWWAuthenticate(const TIdHeaderList* AValue) {
  if (AValue == FWWWAuthenticate) return;
  FWWWAuthenticate->Clear();
  FWWWAuthenticate->AddStrings(AValue);
}

namespace {

// Every challenge of every AName header, one per line: a server may put
// several challenges into one header line, and the schemes and the choice
// between them read one challenge per line.
void ExtractChallenges(const TIdHeaderList& AHeaders, const std::string& AName, TIdHeaderList* ADest) {
  // Cleared once, before the loop, so that the challenges of several headers with the same name
  // add up in order, while those of an earlier response are dropped.
  ADest->Clear();
  TStringList LValues;
  AHeaders.Extract(AName, &LValues);
  for (int i = 0; i < LValues.Count(); ++i) SplitAuthChallenges(LValues.Get(i), ADest);
}

}  // namespace

std::span<const TIdHeaderField<TIdResponseHeaderInfo>> TIdResponseHeaderInfo::HeaderFields() {
  using T = TIdResponseHeaderInfo;
  static const TIdHeaderField<T> LFields[] = {
      // What only a server's reply tells: read, never written.
      {"Location", &T::FLocation, nullptr, huRead},
      {"Server", &T::FServer, nullptr, huRead},
      {"Proxy-Connection", &T::FProxyConnection, nullptr, huRead},
      {"Accept-Patch", &T::FAcceptPatch},
      {"Accept-Ranges", &T::FAcceptRanges},
      // Read by the entity's ProcessHeaders.
      {"Last-Modified", nullptr, &T::WriteLastModified, huWrite},
  };
  return LFields;
}

void TIdResponseHeaderInfo::ProcessHeaders() {
  TIdEntityHeaderInfo::ProcessHeaders();
  const TIdHeaderList& H = *FRawHeaders;
  ReadHeaderFields(*this, HeaderFields(), H);
  ExtractChallenges(H, "WWW-Authenticate", FWWWAuthenticate);
  ExtractChallenges(H, "Proxy-Authenticate", FProxyAuthenticate);
}

void TIdResponseHeaderInfo::SetHeaders() {
  TIdEntityHeaderInfo::SetHeaders();
  WriteHeaderFields(*this, HeaderFields(), FRawHeaders);
}

void TIdResponseHeaderInfo::WriteLastModified(TIdHeaderList* AHeaders) {
  if (FLastModified > 0) AHeaders->SetValue("Last-Modified", HttpDate(FLastModified));
}

// ------------------------------------------------------------ TIdMetaHTTPEquiv

void TIdMetaHTTPEquiv::ProcessMetaHTTPEquiv(TStream* AStream) {
  // The parser adds what it finds to FRawHeaders, so a higher count shows that there is something
  // new. Without that test, a page with no such tags would still be processed, and a missing Date,
  // for example, would be set to now.
  const int LBefore = FRawHeaders->Count();
  std::string LCharSet;
  ParseMetaHTTPEquiv(AStream, FRawHeaders, LCharSet);
  if (FRawHeaders->Count() > LBefore) ProcessHeaders();
  // Comes after ProcessHeaders, which may set FCharSet from Content-Type, so that the charset
  // found by the parser wins.
  if (!LCharSet.empty()) FCharSet = LCharSet;
}

// ------------------------------------------------------ TIdProxyConnectionInfo

TIdProxyConnectionInfo::TIdProxyConnectionInfo() {
  Clear();
}

TIdProxyConnectionInfo::~TIdProxyConnectionInfo() {
  FreeAndNil(FAuthentication);
}

void TIdProxyConnectionInfo::Clear() {
  FProxyServer.clear();
  FProxyUsername.clear();
  FProxyPassword.clear();
  // The fields are set directly and not through the setters, so an attached scheme and the Basic
  // switch are left alone.
  FProxyPort = 0;
}

// Takes ownership of AValue and frees the scheme it replaces; the same pointer again changes
// nothing.
void TIdProxyConnectionInfo::SetAuthentication(TIdAuthentication* AValue) {
  if (AValue == FAuthentication) return;
  TIdAuthentication* LOld = FAuthentication;
  FAuthentication = AValue;
  FreeObject(LOld);
}

void TIdProxyConnectionInfo::SetProxyPort(std::int32_t AValue) {
  if (AValue == FProxyPort) return;
  // A scheme belongs to the proxy it was set up for, so a new port drops it and the next
  // SetHeaders starts afresh. An unchanged port keeps it.
  FreeAndNil(FAuthentication);
  FProxyPort = AValue;
}

void TIdProxyConnectionInfo::SetProxyServer(const std::string& AValue) {
  // The comparison ignores case, as host names do: a different spelling keeps both the scheme and
  // the stored name.
  if (TextIsSame(AValue, FProxyServer)) return;
  FreeAndNil(FAuthentication);
  FProxyServer = AValue;
}

void TIdProxyConnectionInfo::SetHeaders(TIdHeaderList* AHeaders) {
  const std::string LValue =
      AuthorizationValue(FAuthentication, FBasicAuthentication, FProxyUsername, FProxyPassword);
  // The value is computed before AHeaders is tested, so even a call with null can create the Basic
  // scheme.
  if (!LValue.empty() && AHeaders) AHeaders->SetValue("Proxy-Authorization", LValue);
}

void TIdProxyConnectionInfo::AssignTo(TPersistent* ADest) {
  auto* LDest = dynamic_cast<TIdProxyConnectionInfo*>(ADest);
  if (!LDest) {
    TPersistent::AssignTo(ADest);
    return;
  }
  if (LDest == this) return;
  // Uses the setters, so a different port or server drops the destination's old scheme. This
  // object's own scheme is not passed on; the destination makes one when it needs it, if Basic is
  // switched on.
  LDest->SetProxyPassword(FProxyPassword);
  LDest->SetProxyPort(FProxyPort);
  LDest->SetProxyServer(FProxyServer);
  LDest->SetProxyUsername(FProxyUsername);
  LDest->SetBasicAuthentication(FBasicAuthentication);
}
