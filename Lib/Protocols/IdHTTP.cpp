#include "IdHTTP.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>
#include <string_view>

#include "IdExceptionCore.h"
#include "IdGlobalProtocols.h"
#include "IdResourceStringsCore.h"
#include "IdResourceStringsProtocols.h"
#include "IdSSL.h"
#include "IdStack.h"

const std::vector<std::string> Requires_HTTP_1_1 = {"TRACE", "PUT", "OPTIONS", "DELETE", "PATCH"};
const std::vector<std::string> Requires_Content_Length = {"POST", "PUT"};

namespace {

// The longest chunk size line we accept, extensions included.
constexpr int IdChunkSizeLineMax = 4096;

// A request body is sent in blocks of this size, the head with the first.
constexpr int IdRequestSendBlock = 65536;

bool IsMethod(const std::string& AMethod, const char* AName) {
  return TextIsSame(AMethod, AName);
}

bool InList(const std::string& AValue, const std::vector<std::string>& AList) {
  return PosInStrArray(AValue, AList, false) >= 0;
}

// A port written in a URL or a setting: decimal digits naming 1 to 65535.
// Anything else is refused rather than cut to 16 bits or replaced by a
// default, either of which would connect somewhere the caller did not ask.
int ParsePort(const std::string& AText) {
  const std::string LText = Trim(AText);
  if (LText.empty()) return -1;
  long LValue = 0;
  for (char C : LText) {
    if (C < '0' || C > '9') return -1;
    LValue = LValue * 10 + (C - '0');
    if (LValue > 65535) return -1;
  }
  return LValue >= 1 ? static_cast<int>(LValue) : -1;
}

std::string HexByte(unsigned char C) {
  static const char LDigits[] = "0123456789ABCDEF";
  return {'%', LDigits[C >> 4], LDigits[C & 0x0F]};
}

// The request target as it goes on the request line: bytes above 0x7F (our
// text is UTF-8), blanks and control characters percent-encoded, as
// browsers send them. Line breaks and NUL are refused: they would end the
// request line early.
std::string EncodeRequestTarget(const std::string& ATarget) {
  RefuseLineBreak(RSHTTPIllegalCharInRequest, "target", ATarget);
  std::string LResult;
  LResult.reserve(ATarget.size());
  for (unsigned char C : ATarget) {
    if (C > 0x7E || C <= 0x20)
      LResult += HexByte(C);
    else
      LResult += static_cast<char>(C);
  }
  return LResult;
}

// The host of every leg, the caller's and each redirect's, before anything
// is built from it. A byte above 0x7F would reach the Host header raw and a
// SOCKS proxy as "?": two different hosts. Spelling it for both would need
// IDNA's mapping (RFC 5891), so such a name is refused and its xn-- form is
// asked for. A control character (DEL, or any C0 one a Location may carry)
// has no place in a host name and would go on into the Host header.
void CheckHost(const std::string& AHost) {
  for (unsigned char C : AHost) {
    if (C > 0x7F) throw EIdException(RSHTTPHostNotASCII);
    if (C < 0x20 || C == 0x7F) throw EIdException(RSHTTPHostControlChar);
  }
}

// Scheme, host and port of a prepared URL, for comparing where credentials
// may go.
std::string OriginOf(const TIdURI& AURI) {
  return IdLowerCase(AURI.GetProtocol()) + "://" + IdLowerCase(AURI.GetHost()) + ":" + AURI.GetPort();
}

// True when a comma-separated header value holds the token.
bool HasToken(const std::string& AValue, const char* AToken) {
  std::string LRest = AValue;
  while (!LRest.empty()) {
    if (TextIsSame(Trim(Fetch(LRest, ",")), AToken)) return true;
  }
  return false;
}

void RemoveHeaders(TIdHeaderList* AHeaders, const char* AName) {
  for (int i = AHeaders->IndexOfName(AName); i >= 0; i = AHeaders->IndexOfName(AName)) {
    AHeaders->DeleteFoldedLines(i);
    AHeaders->Delete(i);
  }
}

// Digits only, and at most what fits a signed 64-bit count.
bool TryLength(const std::string& AText, std::int64_t& VValue) {
  if (AText.empty()) return false;
  std::int64_t LValue = 0;
  for (char C : AText) {
    if (C < '0' || C > '9') return false;
    if (LValue > (std::numeric_limits<std::int64_t>::max() - (C - '0')) / 10) return false;
    LValue = LValue * 10 + (C - '0');
  }
  VValue = LValue;
  return true;
}

// A peer's text in a message, cut short so that a hostile reply cannot make
// our error as long as it likes.
std::string Excerpt(const std::string& AText) {
  constexpr std::size_t LMax = 40;
  return AText.size() <= LMax ? AText : AText.substr(0, LMax) + "...";
}

// Refuses a header line with a CR, LF or NUL, naming the header (or, for a
// line without a name, an excerpt of it).
void RefuseHeaderLineBreaks(TIdHeaderList* AHeaders) {
  for (int i = 0; i < AHeaders->Count(); ++i) {
    const std::string LLine = AHeaders->Get(i);
    if (!HasLineBreakOrNul(LLine)) continue;
    const std::string LName = Trim(AHeaders->GetName(i));
    RefuseLineBreak(RSHTTPIllegalCharInHeader, Excerpt(LName.empty() ? LLine : LName), LLine);
  }
}

// A failure that tells that the peer had closed the connection: an orderly
// close, a reset, or a write into a connection the peer had shut.
bool ConnectionWasLost(const std::exception_ptr& AFailure) {
  try {
    std::rethrow_exception(AFailure);
  } catch (const EIdConnClosedGracefully&) {
    return true;
  } catch (const EIdClosedSocket&) {
    return true;
  } catch (const EIdSocketError& E) {
    switch (E.GetLastError()) {
      case Id_WSAECONNRESET:
      case Id_WSAECONNABORTED:
      case Id_WSAEPIPE:
      case Id_WSAESHUTDOWN:
      case Id_WSAENOTCONN:
        return true;
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

// A stream that counts what it is given and keeps none of it: the target of
// a body that is read only to be dropped, when its length still matters.
class TIdDiscardStream : public TStream {
 public:
  std::int64_t Read(void* /*ABuffer*/, std::int64_t /*ACount*/) override { return 0; }
  std::int64_t Write(const void* /*ABuffer*/, std::int64_t ACount) override {
    FCount += ACount;
    return ACount;
  }
  std::int64_t Seek(std::int64_t /*AOffset*/, TSeekOrigin /*AOrigin*/) override { return FCount; }
  std::int64_t GetSize() override { return FCount; }
  void SetSize(std::int64_t /*ANewSize*/) override {}

 private:
  std::int64_t FCount = 0;
};

// The body's own stream behind a limit: a write that would take it past
// ALimit bytes from where it stood raises instead, so a decoded body (an
// inflated one) can no more outgrow the limit than the bytes received can.
class TIdCappedStream : public TStream {
 public:
  TIdCappedStream(TStream* ATarget, std::int64_t ALimit, std::function<void()> ARaise)
      : FTarget(ATarget), FEnd(ATarget->GetPosition() + ALimit), FRaise(std::move(ARaise)) {}
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override { return FTarget->Read(ABuffer, ACount); }
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
    if (ACount > FEnd - FTarget->GetPosition()) FRaise();
    return FTarget->Write(ABuffer, ACount);
  }
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    return FTarget->Seek(AOffset, AOrigin);
  }
  std::int64_t GetSize() override { return FTarget->GetSize(); }
  // A size made ready ahead of the bytes is not made beyond the limit.
  void SetSize(std::int64_t ANewSize) override { FTarget->SetSize(std::min(ANewSize, FEnd)); }

 private:
  TStream* FTarget;
  std::int64_t FEnd;
  std::function<void()> FRaise;
};

// Headers that belong to the connection and the framing of a message; a
// document's meta tags cannot change how its own bytes were delimited.
bool IsFramingHeader(const std::string& AName) {
  for (const char* LName :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length"})
    if (TextIsSame(Trim(AName), LName)) return true;
  return false;
}

// The EBCDIC (code page 037) letters, digits and punctuation that an XML
// declaration uses, mapped to ASCII; every other byte gives "?".
struct TEbcdicTable {
  char FChars[256];
  constexpr TEbcdicTable() : FChars() {
    for (char& C : FChars) C = '?';
    const char* LPunct = " .<(+|&!$*);-/,%_>?:#@'=\"";
    const unsigned char LPunctCodes[] = {0x40, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x5A, 0x5B,
                                         0x5C, 0x5D, 0x5E, 0x60, 0x61, 0x6B, 0x6C, 0x6D, 0x6E,
                                         0x6F, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};
    for (int i = 0; LPunct[i]; ++i) FChars[LPunctCodes[i]] = LPunct[i];
    for (int i = 0; i < 9; ++i) {
      FChars[0x81 + i] = static_cast<char>('a' + i);
      FChars[0x91 + i] = static_cast<char>('j' + i);
      FChars[0xC1 + i] = static_cast<char>('A' + i);
      FChars[0xD1 + i] = static_cast<char>('J' + i);
    }
    for (int i = 0; i < 8; ++i) {
      FChars[0xA2 + i] = static_cast<char>('s' + i);
      FChars[0xE2 + i] = static_cast<char>('S' + i);
    }
    for (int i = 0; i < 10; ++i) FChars[0xF0 + i] = static_cast<char>('0' + i);
    FChars[0x05] = '\t';
    FChars[0x25] = '\n';
    FChars[0x0D] = '\r';
  }
};
constexpr TEbcdicTable GEbcdicToAscii;

}  // namespace

// ============================================================ TIdHTTPRequest

TIdHTTPRequest::TIdHTTPRequest(TIdCustomHTTP* AHTTP) : TIdRequestHeaderInfo(AHTTP), FHTTP(AHTTP) {}

void TIdHTTPRequest::SetHeadersWithoutCredentials() {
  TIdAuthentication* LAuthentication = FAuthentication;
  const bool LBasic = FBasicAuthentication;
  FAuthentication = nullptr;
  FBasicAuthentication = false;
  TScopeGuard LRestore([&] {
    FAuthentication = LAuthentication;
    FBasicAuthentication = LBasic;
  });
  SetHeaders();
  // The caller's own lines of these kinds are credentials too.
  RemoveHeaders(FRawHeaders, "Authorization");
  RemoveHeaders(FRawHeaders, "Cookie");
}

// =========================================================== TIdHTTPResponse

TIdHTTPResponse::TIdHTTPResponse(TIdCustomHTTP* AHTTP)
    : TIdResponseHeaderInfo(AHTTP), FHTTP(AHTTP), FMetaHTTPEquiv(new TIdMetaHTTPEquiv(AHTTP)) {
  TIdHTTPResponse::Clear();
}

TIdHTTPResponse::~TIdHTTPResponse() {
  FreeAndNil(FMetaHTTPEquiv);
}

void TIdHTTPResponse::Clear() {
  TIdResponseHeaderInfo::Clear();
  // The length flag too, so that nothing of the last reply's framing
  // survives into the next one.
  SetContentLength(-1);
  SetResponseText(std::string());
  if (FMetaHTTPEquiv) FMetaHTTPEquiv->Clear();
}

void TIdHTTPResponse::SetResponseText(const std::string& AValue) {
  FResponseText = AValue;
  FResponseCode = -1;
  FResponseVersion = pv1_0;
  const std::string LVersion = AValue.size() >= 8 ? AValue.substr(5, 3) : std::string();
  for (int i = pv1_0; i <= pv1_1; ++i) {
    if (TextIsSame(LVersion, ProtocolVersionString[i])) {
      FResponseVersion = static_cast<TIdHTTPProtocolVersion>(i);
      break;
    }
  }
}

int TIdHTTPResponse::GetResponseCode() {
  if (FResponseCode == -1) {
    std::string LRest = FResponseText;
    Fetch(LRest, " ");
    LRest = Trim(LRest);
    std::string LCode = Fetch(LRest, " ");
    LCode = Trim(Fetch(LCode, "."));
    // Plain decimal digits; a status code has three, so a handful more is
    // already no status code.
    int LValue = 0;
    bool LValid = !LCode.empty() && LCode.size() <= 9;
    // Only a text short enough to be one is summed up: ten digits and more
    // would overflow the sum.
    for (std::size_t i = 0; LValid && i < LCode.size(); ++i) {
      const char C = LCode[i];
      if (C < '0' || C > '9') {
        LValid = false;
        break;
      }
      LValue = LValue * 10 + (C - '0');
    }
    FResponseCode = LValid ? LValue : -1;
  }
  return FResponseCode;
}

bool TIdHTTPResponse::GetKeepAlive() {
  if (FHTTP->Connected()) FHTTP->GetIOHandler()->CheckForDisconnect(false);
  FKeepAlive = FHTTP->Connected();
  if (!FKeepAlive) return false;

  TIdHTTPRequest* LRequest = FRequest ? FRequest : FHTTP->GetRequest();
  const bool LProxied = LRequest->GetUseProxy() == ctProxy || LRequest->GetUseProxy() == ctSSLProxy;
  FKeepAlive = !HasToken(LRequest->GetConnection(), "close");
  if (FKeepAlive && LProxied) FKeepAlive = !HasToken(LRequest->GetProxyConnection(), "close");
  if (!FKeepAlive) return false;

  // The version we sent decides, not the version of the reply.
  if (FHTTP->GetProtocolVersion() == pv1_0) {
    FKeepAlive = HasToken(FConnection, "keep-alive");
    if (FKeepAlive && LProxied) FKeepAlive = HasToken(FProxyConnection, "keep-alive");
  } else {
    FKeepAlive = !HasToken(FConnection, "close");
    if (FKeepAlive && LProxied) FKeepAlive = !HasToken(FProxyConnection, "close");
  }
  return FKeepAlive;
}

void TIdHTTPResponse::ProcessMetaHTTPEquiv() {
  FMetaHTTPEquiv->ProcessMetaHTTPEquiv(FContentStream);
  TIdHeaderList* LMeta = FMetaHTTPEquiv->GetRawHeaders();
  if (LMeta->Count() > 0) {
    int i = 0;
    while (i < LMeta->Count()) {
      const std::string LName = LMeta->GetName(i);
      const std::string LValue = LMeta->GetValueFromLine(i);
      if (!LName.empty() && !IsFramingHeader(LName)) FRawHeaders->SetValue(LName, LValue);
    }
    ProcessHeaders();
  }
  if (!FMetaHTTPEquiv->GetCharSet().empty()) FCharSet = FMetaHTTPEquiv->GetCharSet();
}

// =========================================================== TIdHTTPProtocol

TIdHTTPProtocol::TIdHTTPProtocol(TIdCustomHTTP* AConnection)
    : TIdHTTPProtocol(AConnection, new TIdHTTPRequest(AConnection), new TIdHTTPResponse(AConnection)) {}

TIdHTTPProtocol::TIdHTTPProtocol(TIdCustomHTTP* AConnection, TIdHTTPRequest* ARequest,
                                 TIdHTTPResponse* AResponse)
    : FHTTP(AConnection), FRequest(ARequest), FResponse(AResponse) {
  FResponse->FRequest = FRequest;
}

TIdHTTPProtocol::~TIdHTTPProtocol() {
  FreeAndNil(FResponse);
  FreeAndNil(FRequest);
}

void TIdHTTPProtocol::BuildAndSendRequest(TIdURI* AURI) {
  FResponse->Clear();
  const bool LCredentials = FHTTP->CredentialsAllowed();
  // Proxy credentials go to the proxy alone: on a request it reads (a
  // CONNECT, or any request sent to it with an absolute target), never on
  // one that passes through a tunnel or goes straight to the server.
  const bool LToProxy =
      IsMethod(FRequest->GetMethod(), Id_HTTPMethodConnect) ||
      (FRequest->GetUseProxy() == ctProxy && !FHTTP->FOptions.Contains(hoNonSSLProxyUseConnectVerb));
  CheckRequestHeaders();
  PlaceCredentials(AURI, LCredentials, LToProxy);
  WriteRequestHead(LCredentials, LToProxy);
}

void TIdHTTPProtocol::CheckRequestHeaders() {
  TIdHTTPRequest* R = FRequest;
  // Values are checked before the header list gets them: it would cut a
  // value at a CR LF into lines of their own, which look like any other
  // header line afterwards.
  // The headers that are a field's text come from the models' tables; the
  // others are checked in the form that they are sent in.
  for (const auto& F : TIdEntityHeaderInfo::HeaderFields())
    if (F.Text && F.Use != huRead) RefuseLineBreak(RSHTTPIllegalCharInHeader, F.Name, R->*F.Text);
  for (const auto& F : TIdRequestHeaderInfo::HeaderFields())
    if (F.Text && F.Use != huRead) RefuseLineBreak(RSHTTPIllegalCharInHeader, F.Name, R->*F.Text);
  RefuseLineBreak(RSHTTPIllegalCharInHeader, "Content-Type", R->GetContentType() + R->GetCharSet());
  RefuseLineBreak(RSHTTPIllegalCharInHeader, "Content-Range", R->GetContentRangeUnits());
  RefuseLineBreak(RSHTTPIllegalCharInHeader, "Range", R->GetRange());
  // The caller's own lines are checked before they join the head.
  RefuseHeaderLineBreaks(R->GetCustomHeaders());
}

void TIdHTTPProtocol::PlaceCredentials(TIdURI* AURI, bool ACredentials, bool AToProxy) {
  TIdHTTPRequest* R = FRequest;
  TIdHeaderList* LHeaders = R->GetRawHeaders();
  if (ACredentials) {
    if (R->GetAuthentication()) R->GetAuthentication()->SetRequest(R->GetMethod(), R->GetURL());
    R->SetHeaders();
  } else {
    R->SetHeadersWithoutCredentials();
  }

  TIdProxyConnectionInfo* LProxy = FHTTP->GetProxyParams();
  if (AToProxy) {
    // The proxy's scheme signs this request too (Digest needs the method
    // and target it answers).
    if (LProxy->GetAuthentication()) LProxy->GetAuthentication()->SetRequest(R->GetMethod(), R->GetURL());
    LProxy->SetHeaders(LHeaders);
  } else {
    RemoveHeaders(LHeaders, "Proxy-Authorization");
  }
  if (AURI) FHTTP->SetCookies(AURI, R);
}

void TIdHTTPProtocol::WriteRequestHead(bool ACredentials, bool AToProxy) {
  TIdHTTPRequest* R = FRequest;
  TIdHeaderList* LHeaders = R->GetRawHeaders();
  TIdProxyConnectionInfo* LProxy = FHTTP->GetProxyParams();
  // Nothing that would end a line early reaches the wire: a CR, LF or NUL
  // anywhere in the head is refused before a byte is sent.
  RefuseLineBreak(RSHTTPIllegalCharInRequest, "method", R->GetMethod());
  RefuseLineBreak(RSHTTPIllegalCharInRequest, "target", R->GetURL());
  if (ACredentials) {
    RefuseLineBreak(RSHTTPIllegalCharInRequest, "user name", R->GetUsername());
    RefuseLineBreak(RSHTTPIllegalCharInRequest, "password", R->GetPassword());
  }
  if (AToProxy) {
    RefuseLineBreak(RSHTTPIllegalCharInRequest, "proxy user name", LProxy->GetProxyUsername());
    RefuseLineBreak(RSHTTPIllegalCharInRequest, "proxy password", LProxy->GetProxyPassword());
  }
  RefuseHeaderLineBreaks(LHeaders);

  std::string LHead = R->GetMethod() + " " + R->GetURL() + " HTTP/" +
                      ProtocolVersionString[FHTTP->GetProtocolVersion()] + EOL;
  for (int i = 0; i < LHeaders->Count(); ++i) {
    const std::string LLine = LHeaders->Get(i);
    if (LLine.empty()) continue;
    LHead += LLine;
    LHead += EOL;
  }
  LHead += EOL;

  // Our text is UTF-8 and header values go out as those bytes; the whole
  // head is one write.
  FHTTP->CheckConnected();
  FHTTP->GetIOHandler()->Write(TIdBytes(LHead.begin(), LHead.end()));
}

void TIdHTTPProtocol::RetrieveHeaders(int AMaxHeaderCount) {
  TIdHeaderList* LHeaders = FResponse->GetRawHeaders();
  try {
    int LCount = 0;
    std::string LLine = FHTTP->InternalReadLn();
    while (!LLine.empty()) {
      if (AMaxHeaderCount > 0 && ++LCount > AMaxHeaderCount) {
        FHTTP->DropConnection();
        throw EIdException(FormatArgs(RSHTTPTooManyHeaderLines, AMaxHeaderCount));
      }
      LHeaders->Add(LLine);
      LLine = FHTTP->InternalReadLn();
    }
  } catch (const EIdConnClosedGracefully&) {
    // A header block without its end: what came is no whole reply.
    FHTTP->DropConnection();
    throw EIdHTTPIncompleteReply(RSHTTPIncompleteHeaders);
  } catch (...) {
    FHTTP->DropConnection();
    throw;
  }
  FResponse->ProcessHeaders();

  // RFC 9112 6.3: a Content-Length that is no number, or several that
  // disagree, leave the body's end unknown; nothing is read or reserved by
  // such a value. A list of equal values counts as one.
  std::int64_t LLength = -1;
  std::string LSeen;
  bool LConflict = false;
  for (int i = 0; i < LHeaders->Count(); ++i) {
    if (!TextIsSame(LHeaders->GetName(i), "Content-Length")) continue;
    int LLine = i;
    const std::string LValue = LHeaders->GetValueFromLine(LLine);
    LSeen += LSeen.empty() ? LValue : ", " + LValue;
    std::string LRest = LValue;
    do {
      const std::string LItem = Trim(Fetch(LRest, ","));
      std::int64_t LItemValue;
      if (!TryLength(LItem, LItemValue)) {
        FHTTP->DropConnection();
        throw EIdException(FormatArgs(RSHTTPInvalidContentLength, Excerpt(LValue)));
      }
      if (LLength >= 0 && LItemValue != LLength) LConflict = true;
      LLength = LItemValue;
    } while (!LRest.empty());
  }
  if (LConflict) {
    FHTTP->DropConnection();
    throw EIdException(FormatArgs(RSHTTPConflictingContentLength, Excerpt(LSeen)));
  }
  if (LLength >= 0) FResponse->SetContentLength(LLength);
}

void TIdHTTPProtocol::ReadResultOrClose() {
  try {
    FHTTP->ReadResult(FRequest, FResponse);
  } catch (const EIdConnClosedGracefully&) {
    FHTTP->DropConnection();
  } catch (...) {
    FHTTP->DropConnection();
    throw;
  }
}

void TIdHTTPProtocol::DiscardContent() {
  TStream* LOriginal = FResponse->GetContentStream();
  FResponse->SetContentStream(nullptr);
  TScopeGuard LRestore([&] { FResponse->SetContentStream(LOriginal); });
  ReadResultOrClose();
}

void TIdHTTPProtocol::CheckException(int AResponseCode, const TIdHTTPIgnoreReplies& AIgnoreReplies) {
  bool LRaise = true;
  bool LDiscard = true;
  const bool LIgnored =
      std::find(AIgnoreReplies.begin(), AIgnoreReplies.end(), AResponseCode) != AIgnoreReplies.end();
  if (FHTTP->FOptions.Contains(hoNoProtocolErrorException) || LIgnored) {
    LRaise = false;
    LDiscard = !FHTTP->FOptions.Contains(hoWantProtocolErrorContent);
  }
  TStream* LOriginal = FResponse->GetContentStream();
  TOwnedPtr<TMemoryStream> LScratch(LRaise ? new TMemoryStream() : nullptr);
  if (LRaise || LDiscard) FResponse->SetContentStream(LScratch.get());
  TScopeGuard LRestore([&] { FResponse->SetContentStream(LOriginal); });
  ReadResultOrClose();
  FHTTP->FReplyComplete = true;
  if (LRaise) {
    LScratch->SetPosition(0);
    throw EIdHTTPProtocolException::CreateError(AResponseCode, FResponse->GetResponseText(),
                                                ReadStringAsCharset(LScratch.get(), FResponse->GetCharSet()));
  }
}

TIdHTTPWhatsNext TIdHTTPProtocol::HandleRedirect(int AResponseCode,
                                                 const TIdHTTPIgnoreReplies& AIgnoreReplies) {
  if (FResponse->GetLocation().empty()) {
    CheckException(AResponseCode, AIgnoreReplies);
    return wnJustExit;
  }
  ++FHTTP->FRedirectCount;
  std::string LLocation = FResponse->GetLocation();
  std::string LMethod = FRequest->GetMethod();
  if (!FHTTP->DoOnRedirect(LLocation, LMethod, FHTTP->FRedirectCount)) {
    CheckException(AResponseCode, AIgnoreReplies);
    return wnJustExit;
  }

  TIdHTTPWhatsNext LResult;
  if (FHTTP->FHandleRedirects && FHTTP->FRedirectCount < FHTTP->FRedirectMax) {
    // Only HTTP is spoken here: a location of another scheme is refused
    // before anything is opened for it, also one without "//" ("mailto:x",
    // "g:h"), which is no relative path on this server.
    const TIdURI LTarget(LLocation);
    std::string LScheme = LTarget.GetProtocol();
    if (LScheme.empty()) LScheme = detail::ReferenceScheme(LLocation);
    if (!LScheme.empty() && !TextIsSame(LScheme, "http") && !TextIsSame(LScheme, "https"))
      throw EIdException(FormatArgs(RSHTTPRedirectProtocolRefused, Excerpt(LScheme)));
    LResult = wnGoToURL;
    FRequest->SetURL(LLocation);
    const bool LSeeOther =
        AResponseCode == 303 || (AResponseCode == 302 && FHTTP->FOptions.Contains(hoTreat302Like303));
    if (LSeeOther) {
      FRequest->SetSource(nullptr);
      // A HEAD stays a HEAD (RFC 9110 15.4.4); anything else becomes GET.
      if (!IsMethod(FRequest->GetMethod(), Id_HTTPMethodHead)) FRequest->SetMethod(Id_HTTPMethodGet);
    } else {
      FRequest->SetMethod(LMethod);
    }
    FRequest->SetMethodOverride(std::string());
  } else {
    LResult = wnJustExit;
    FResponse->SetLocation(LLocation);
  }
  if (FHTTP->Connected()) DiscardContent();
  return LResult;
}

TIdHTTPWhatsNext TIdHTTPProtocol::ProcessResponse(const TIdHTTPIgnoreReplies& AIgnoreReplies) {
  const int LCode = FResponse->GetResponseCode();
  const int LClass = LCode / 100;
  bool LNeedAuth = false;

  if (FHTTP->OnHeadersAvailable) {
    bool LContinue = true;
    FHTTP->OnHeadersAvailable(FHTTP, FResponse->GetRawHeaders(), LContinue);
    if (!LContinue) {
      FResponse->SetKeepAlive(false);
      FResponse->SetConnection("close");
      return wnJustExit;
    }
  }

  if (LClass == 3 && LCode != 304) return HandleRedirect(LCode, AIgnoreReplies);

  if (LClass != 2) {
    if (LCode == 101) {
      FResponse->SetKeepAlive(true);
      return wnJustExit;
    }
    if (LCode == 401 || LCode == 407) {
      const bool LProxy = LCode == 407;
      const int LRetries = LProxy ? FHTTP->FAuthProxyRetries : FHTTP->FAuthRetries;
      const bool LAccepted =
          LRetries < FHTTP->FMaxAuthRetries && (LProxy ? FHTTP->DoOnProxyAuthorization(FRequest, FResponse)
                                                       : FHTTP->DoOnAuthorization(FRequest, FResponse));
      if (!LAccepted) {
        TIdAuthentication* LAuthentication =
            LProxy ? FHTTP->GetProxyParams()->GetAuthentication() : FRequest->GetAuthentication();
        if (LAuthentication) LAuthentication->Reset();
        CheckException(LCode, AIgnoreReplies);
        return wnJustExit;
      }
      LNeedAuth = FHTTP->FOptions.Contains(hoInProcessAuth);
    } else {
      CheckException(LCode, AIgnoreReplies);
      return wnJustExit;
    }
  }

  if (LNeedAuth) {
    DiscardContent();
    return wnAuthRequest;
  }
  if (IsMethod(FRequest->GetMethod(), Id_HTTPMethodHead) ||
      IsMethod(FRequest->GetMethodOverride(), Id_HTTPMethodHead) || LCode == 204)
    DiscardContent();
  else
    FHTTP->ReadResult(FRequest, FResponse);
  return wnJustExit;
}

// ============================================================= TIdCustomHTTP

void TIdCustomHTTP::InitComponent() {
  TIdTCPClientCustom::InitComponent();
  FURI = new TIdURI();
  FAuthRetries = 0;
  FAuthProxyRetries = 0;
  FAllowCookies = true;
  FImplicitCookieManager = false;
  FOptions = Id_TIdHTTP_HTTPOptions;
  FRedirectMax = Id_TIdHTTP_RedirectMax;
  FHandleRedirects = Id_TIdHTTP_HandleRedirects;
  FProtocolVersion = pv1_1;
  FMaxHeaderLines = Id_TIdHTTP_MaxHeaderLines;
  FMaxInterimReplies = Id_TIdHTTP_MaxInterimReplies;
  FMaxAuthRetries = Id_TIdHTTP_MaxAuthRetries;
  FProxyParameters = new TIdProxyConnectionInfo();
  FHTTPProto = CreateProtocol();
}

void TIdCustomHTTP::BeforeDestruction() {
  if (!IsDestroying()) {
    FreeAndNil(FHTTPProto);
    FreeAndNil(FURI);
    FreeAndNil(FProxyParameters);
    SetCookieManager(nullptr);
  }
  TIdTCPClientCustom::BeforeDestruction();
}

TIdCustomHTTP::~TIdCustomHTTP() {
  FreeAndNil(FHTTPProto);
  FreeAndNil(FURI);
  FreeAndNil(FProxyParameters);
}

TIdHTTPProtocol* TIdCustomHTTP::CreateProtocol() {
  return new TIdHTTPProtocol(this);
}

void TIdCustomHTTP::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent) {
    if (AComponent == FCookieManager) {
      FCookieManager = nullptr;
      FImplicitCookieManager = false;
    } else if (AComponent == FAuthenticationManager) {
      FAuthenticationManager = nullptr;
    } else if (AComponent == FCompressor) {
      FCompressor = nullptr;
    }
  }
  TIdTCPClientCustom::Notification(AComponent, AOperation);
}

// ---------------------------------------------------------------- settings

void TIdCustomHTTP::SetCookieManager(TIdCookieManager* ACookieManager) {
  if (FCookieManager == ACookieManager) return;
  if (FImplicitCookieManager) {
    FImplicitCookieManager = false;
    TIdCookieManager* LImplicit = FCookieManager;
    FCookieManager = nullptr;
    FreeObject(LImplicit);
  }
  FCookieManager = ACookieManager;
  if (FCookieManager) FCookieManager->FreeNotification(this);
}

void TIdCustomHTTP::SetCompressor(TIdZLibCompressorBase* ACompressor) {
  FCompressor = ACompressor;
  if (FCompressor) FCompressor->FreeNotification(this);
}

void TIdCustomHTTP::SetAuthenticationManager(TIdAuthenticationManager* AValue) {
  FAuthenticationManager = AValue;
  if (FAuthenticationManager) FAuthenticationManager->FreeNotification(this);
}

void TIdCustomHTTP::SetProxyParams(TIdProxyConnectionInfo* AValue) {
  if (AValue && AValue != FProxyParameters) FProxyParameters->Assign(AValue);
}

TIdHTTPRequest* TIdCustomHTTP::GetRequest() const {
  return FHTTPProto->GetRequest();
}

void TIdCustomHTTP::SetRequest(TIdHTTPRequest* AValue) {
  if (AValue && AValue != FHTTPProto->GetRequest()) FHTTPProto->GetRequest()->Assign(AValue);
}

TIdHTTPResponse* TIdCustomHTTP::GetResponse() const {
  return FHTTPProto->GetResponse();
}

int TIdCustomHTTP::GetResponseCode() const {
  return GetResponse()->GetResponseCode();
}

std::string TIdCustomHTTP::GetResponseText() const {
  return GetResponse()->GetResponseText();
}

TIdMetaHTTPEquiv* TIdCustomHTTP::GetMetaHTTPEquiv() const {
  return GetResponse()->GetMetaHTTPEquiv();
}

// ------------------------------------------------------- method operations

template <class F>
std::string TIdCustomHTTP::AsString(const IIdTextEncodingPtr& ADestEncoding, F ACall) {
  TMemoryStream LStream;
  ACall(&LStream);
  LStream.SetPosition(0);
  return ReadStringAsCharset(&LStream, GetResponse()->GetCharSet(), ADestEncoding);
}

template <class F>
void TIdCustomHTTP::WithPostRule(F ACall) {
  if (FOptions.Contains(hoKeepOrigProtocol)) {
    ACall();
    return;
  }
  const TIdHTTPProtocolVersion LOldVersion = FProtocolVersion;
  TScopeGuard LRestore([this, LOldVersion] { FProtocolVersion = LOldVersion; });
  if (Connected()) Disconnect();
  FProtocolVersion = pv1_0;
  ACall();
}

std::string TIdCustomHTTP::Get(const std::string& AURL, const IIdTextEncodingPtr& ADestEncoding) {
  return Get(AURL, TIdHTTPIgnoreReplies(), ADestEncoding);
}

std::string TIdCustomHTTP::Get(const std::string& AURL, const TIdHTTPIgnoreReplies& AIgnoreReplies,
                               const IIdTextEncodingPtr& ADestEncoding) {
  return AsString(ADestEncoding, [&](TStream* AStream) { Get(AURL, AStream, AIgnoreReplies); });
}

void TIdCustomHTTP::Get(const std::string& AURL, TStream* AResponseContent) {
  Get(AURL, AResponseContent, TIdHTTPIgnoreReplies());
}

void TIdCustomHTTP::Get(const std::string& AURL, TStream* AResponseContent,
                        const TIdHTTPIgnoreReplies& AIgnoreReplies) {
  DoRequest(Id_HTTPMethodGet, AURL, nullptr, AResponseContent, AIgnoreReplies);
}

void TIdCustomHTTP::Head(const std::string& AURL) {
  DoRequest(Id_HTTPMethodHead, AURL, nullptr, nullptr, TIdHTTPIgnoreReplies());
}

void TIdCustomHTTP::Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
  WithPostRule(
      [&] { DoRequest(Id_HTTPMethodPost, AURL, ASource, AResponseContent, TIdHTTPIgnoreReplies()); });
}

std::string TIdCustomHTTP::Post(const std::string& AURL, TStream* ASource,
                                const IIdTextEncodingPtr& ADestEncoding) {
  return AsString(ADestEncoding, [&](TStream* AStream) { Post(AURL, ASource, AStream); });
}

void TIdCustomHTTP::Post(const std::string& AURL, const std::string& ASourceFile, TStream* AResponseContent) {
  TFileStream LSource(ASourceFile, fmOpenRead);
  Post(AURL, &LSource, AResponseContent);
}

std::string TIdCustomHTTP::Post(const std::string& AURL, const std::string& ASourceFile,
                                const IIdTextEncodingPtr& ADestEncoding) {
  TFileStream LSource(ASourceFile, fmOpenRead);
  return Post(AURL, static_cast<TStream*>(&LSource), ADestEncoding);
}

void TIdCustomHTTP::Post(const std::string& AURL, TStrings* ASource, TStream* AResponseContent,
                         const IIdTextEncodingPtr& AByteEncoding, const IIdTextEncodingPtr& ASrcEncoding) {
  PostForm(AURL, ASource, AResponseContent, AByteEncoding, ASrcEncoding, false, nullptr);
}

std::string TIdCustomHTTP::Post(const std::string& AURL, TStrings* ASource,
                                const IIdTextEncodingPtr& AByteEncoding,
                                const IIdTextEncodingPtr& ASrcEncoding,
                                const IIdTextEncodingPtr& ADestEncoding) {
  return PostForm(AURL, ASource, nullptr, AByteEncoding, ASrcEncoding, true, ADestEncoding);
}

std::string TIdCustomHTTP::PostForm(const std::string& AURL, TStrings* ASource, TStream* AResponseContent,
                                    const IIdTextEncodingPtr& AByteEncoding,
                                    const IIdTextEncodingPtr& ASrcEncoding, bool AAsString,
                                    const IIdTextEncodingPtr& ADestEncoding) {
  TIdHTTPRequest* LRequest = GetRequest();
  if (LRequest->GetContentType().empty() || IsContentTypeHtml(LRequest))
    LRequest->SetContentType("application/x-www-form-urlencoded");

  TOwnedPtr<TMemoryStream> LBody;
  if (ASource) {
    IIdTextEncodingPtr LByteEncoding = AByteEncoding ? AByteEncoding : IdTextEncoding_UTF8();
    std::string LText;
    for (int i = 0; i < ASource->Count(); ++i) {
      std::string LLine = ASource->Get(i);
      if (FOptions.Contains(hoForceEncodeParams)) {
        const std::string::size_type LEquals = LLine.find('=');
        if (LEquals == std::string::npos)
          LLine = WWWFormUrlEncode(LLine, LByteEncoding, ASrcEncoding);
        else
          LLine = WWWFormUrlEncode(LLine.substr(0, LEquals), LByteEncoding, ASrcEncoding) + "=" +
                  WWWFormUrlEncode(LLine.substr(LEquals + 1), LByteEncoding, ASrcEncoding);
      }
      if (i > 0) LText += '&';
      LText += LLine;
    }
    LText = Trim(LText);
    LBody.reset(new TMemoryStream());
    const TIdBytes LBytes =
        ToBytes(LText, LByteEncoding, ASrcEncoding ? ASrcEncoding : IdTextEncoding_UTF8());
    if (!LBytes.empty()) LBody->WriteBuffer(LBytes.data(), static_cast<std::int64_t>(LBytes.size()));
    LBody->SetPosition(0);
  }
  if (AAsString) return Post(AURL, static_cast<TStream*>(LBody.get()), ADestEncoding);
  Post(AURL, LBody.get(), AResponseContent);
  return std::string();
}

void TIdCustomHTTP::Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource,
                         TStream* AResponseContent) {
  if (ASource) {
    // Cleared first: a charset left from an earlier request would join the
    // boundary as a parameter of its own.
    GetRequest()->SetContentType(std::string());
    GetRequest()->SetContentType(ASource->GetRequestContentType());
  }
  Post(AURL, static_cast<TStream*>(ASource), AResponseContent);
}

std::string TIdCustomHTTP::Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource,
                                const IIdTextEncodingPtr& ADestEncoding) {
  return AsString(ADestEncoding, [&](TStream* AStream) { Post(AURL, ASource, AStream); });
}

void TIdCustomHTTP::Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
  DoRequest(Id_HTTPMethodPut, AURL, ASource, AResponseContent, TIdHTTPIgnoreReplies());
}

std::string TIdCustomHTTP::Put(const std::string& AURL, TStream* ASource,
                               const IIdTextEncodingPtr& ADestEncoding) {
  return AsString(ADestEncoding, [&](TStream* AStream) { Put(AURL, ASource, AStream); });
}

void TIdCustomHTTP::Delete(const std::string& AURL, TStream* AResponseContent) {
  DoRequest(Id_HTTPMethodDelete, AURL, nullptr, AResponseContent, TIdHTTPIgnoreReplies());
}

std::string TIdCustomHTTP::Delete(const std::string& AURL, const IIdTextEncodingPtr& ADestEncoding) {
  return AsString(ADestEncoding, [&](TStream* AStream) { Delete(AURL, AStream); });
}

void TIdCustomHTTP::Options(const std::string& AURL, TStream* AResponseContent) {
  DoRequest(Id_HTTPMethodOptions, AURL, nullptr, AResponseContent, TIdHTTPIgnoreReplies());
}

std::string TIdCustomHTTP::Options(const std::string& AURL, const IIdTextEncodingPtr& ADestEncoding) {
  return AsString(ADestEncoding, [&](TStream* AStream) { Options(AURL, AStream); });
}

void TIdCustomHTTP::Trace(const std::string& AURL, TStream* AResponseContent) {
  DoRequest(Id_HTTPMethodTrace, AURL, nullptr, AResponseContent, TIdHTTPIgnoreReplies());
}

std::string TIdCustomHTTP::Trace(const std::string& AURL, const IIdTextEncodingPtr& ADestEncoding) {
  return AsString(ADestEncoding, [&](TStream* AStream) { Trace(AURL, AStream); });
}

void TIdCustomHTTP::Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
  DoRequest(Id_HTTPMethodPatch, AURL, ASource, AResponseContent, TIdHTTPIgnoreReplies());
}

std::string TIdCustomHTTP::Patch(const std::string& AURL, TStream* ASource,
                                 const IIdTextEncodingPtr& ADestEncoding) {
  return AsString(ADestEncoding, [&](TStream* AStream) { Patch(AURL, ASource, AStream); });
}

std::string TIdCustomHTTP::WWWFormUrlEncode(const std::string& ASrc, const IIdTextEncodingPtr& AByteEncoding,
                                            const IIdTextEncodingPtr& ASrcEncoding) {
  if (ASrc.empty()) return std::string();
  // Our text is UTF-8 unless the caller says otherwise.
  const IIdTextEncodingPtr LSrcEncoding = ASrcEncoding ? ASrcEncoding : IdTextEncoding_UTF8();
  const IIdTextEncodingPtr LByteEncoding = AByteEncoding ? AByteEncoding : IdTextEncoding_UTF8();
  const std::u16string LChars = LSrcEncoding->GetString(reinterpret_cast<const std::uint8_t*>(ASrc.data()),
                                                        static_cast<int>(ASrc.size()));
  std::string LResult;
  LResult.reserve(ASrc.size() * 3);
  int i = 0;
  const int LLength = static_cast<int>(LChars.size());
  while (i < LLength) {
    const char16_t C = LChars[static_cast<std::size_t>(i)];
    if (C == u' ') {
      LResult += '+';
      ++i;
      continue;
    }
    if ((C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9') || C == u'*' ||
        C == u'-' || C == u'.' || C == u'_') {
      LResult += static_cast<char>(C);
      ++i;
      continue;
    }
    const int LCharLength = CalcUTF16CharLength(LChars, i);
    const std::u16string LChar =
        LChars.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(LCharLength));
    const TIdBytes LBytes = LByteEncoding->GetBytes(LChar);
    const bool LLost =
        LBytes.empty() || (LChar != u"?" && std::find(LBytes.begin(), LBytes.end(), '?') != LBytes.end());
    if (LLost) {
      LResult += "&#" + IntToStr(GetUTF16Codepoint(LChars, i)) + ";";
    } else {
      for (std::uint8_t B : LBytes) LResult += HexByte(B);
    }
    i += LCharLength;
  }
  return LResult;
}

// ----------------------------------------------------------- request cycle

void TIdCustomHTTP::DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                              TStream* AResponseContent, const TIdHTTPIgnoreReplies& AIgnoreReplies) {
  FRedirectCount = 0;
  FAuthRetries = 0;
  FAuthProxyRetries = 0;
  const std::int64_t LStreamPos = AResponseContent ? AResponseContent->GetPosition() : 0;

  TIdHTTPRequest* LRequest = GetRequest();
  TIdHTTPResponse* LResponse = GetResponse();
  LRequest->SetURL(AURL);
  LRequest->SetMethod(AMethod);
  LRequest->SetSource(ASource);
  LResponse->SetContentStream(AResponseContent);
  FPrepareKind = pkCall;
  FReplyComplete = true;

  // Whatever ends the call: a connection whose reply was not read to its
  // end cannot carry another request; otherwise the keep-alive verdict
  // decides. A failure while cleaning up after a failure is not the news.
  const int LExceptionsBefore = std::uncaught_exceptions();
  TScopeGuard LFinally([this, LRequest, LResponse, LExceptionsBefore] {
    const bool LFailing = std::uncaught_exceptions() > LExceptionsBefore;
    LRequest->SetSource(nullptr);
    if (LFailing && !FReplyComplete) {
      DropConnection();
      return;
    }
    auto LFinish = [&] {
      if (LResponse->GetKeepAlive()) return;
      const bool LLeftMultipart = FOptions.Contains(hoNoReadMultipartMIME) &&
                                  IsHeaderMediaType(LResponse->GetContentType(), "multipart");
      const bool LLeftChunked =
          FOptions.Contains(hoNoReadChunked) &&
          IdLowerCase(LResponse->GetTransferEncoding()).find("chunked") != std::string::npos;
      if (!LLeftMultipart && !LLeftChunked) Disconnect();
    };
    if (LFailing) {
      try {
        LFinish();
      } catch (const std::exception&) {
        DropConnection();
      }
    } else {
      LFinish();
    }
  });

  auto LRewind = [&] {
    if (AResponseContent) {
      AResponseContent->SetPosition(LStreamPos);
      AResponseContent->SetSize(LStreamPos);
    }
  };

  while (true) {
    PrepareRequest(LRequest);
    if (auto* LSSL = dynamic_cast<TIdSSLIOHandlerSocketBase*>(FIOHandler))
      LSSL->SetURIToCheck(FURI->GetURI());
    FReplyComplete = false;
    SendRequest(LRequest, LResponse);
    ReadReplyHead(FHTTPProto, true);

    switch (FHTTPProto->ProcessResponse(AIgnoreReplies)) {
      case wnAuthRequest:
        // The same target again, now with credentials.
        LRequest->SetURL(FLegURL);
        FPrepareKind = pkRepeat;
        break;
      case wnReadAndGo:
        ReadResult(LRequest, LResponse);
        LRequest->SetURL(FLegURL);
        LRewind();
        FAuthRetries = 0;
        FAuthProxyRetries = 0;
        FPrepareKind = pkRepeat;
        break;
      case wnGoToURL:
        LRewind();
        FAuthRetries = 0;
        FAuthProxyRetries = 0;
        FPrepareKind = pkRedirect;
        break;
      case wnJustExit:
        FReplyComplete = true;
        return;
      case wnDontKnow:
        throw EIdException(RSHTTPNotAcceptable);
    }
    FReplyComplete = true;
  }
}

void TIdCustomHTTP::SendRequest(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  auto LSendAndAwait = [&] {
    FFreshConnection = false;
    ConnectToHost(ARequest, AResponse);
    // Up to the first byte of the reply nothing of it has been seen; past it
    // the reply is under way and the request is answered, well or badly.
    while (FIOHandler->InputBufferIsEmpty()) {
      if (FIOHandler->ReadFromSource(true, IdTimeoutDefault, true) <= 0)
        FIOHandler->CheckForDisconnect(true, true);
    }
  };
  std::exception_ptr LFailure;
  try {
    LSendAndAwait();
    return;
  } catch (const std::exception&) {
    LFailure = std::current_exception();
  }
  // A server may close a kept-alive connection at any moment; a request
  // that crosses that close has not been seen by it, and one that changes
  // nothing when repeated may go again (RFC 9112 9.3.1.1). A new connection
  // that fails tells of the server, not of a race: that error is the news.
  if (FFreshConnection || !ConnectionWasLost(LFailure) || !CanResend(ARequest))
    std::rethrow_exception(LFailure);
  DropConnection();
  LSendAndAwait();
}

bool TIdCustomHTTP::CanResend(TIdHTTPRequest* ARequest) const {
  static const std::vector<std::string> LIdempotent = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  if (!InList(ARequest->GetMethod(), LIdempotent)) return false;
  // The server acts on the method the override names.
  if (!ARequest->GetMethodOverride().empty() && !InList(ARequest->GetMethodOverride(), LIdempotent))
    return false;
  TStream* LSource = ARequest->GetSource();
  if (!LSource) return true;
  // The body goes from its start again, or not at all.
  try {
    return LSource->Seek(0, soBeginning) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void TIdCustomHTTP::ReadReplyHead(TIdHTTPProtocol* AProtocol, bool AProcessCookies) {
  TIdHTTPResponse* LResponse = AProtocol->GetResponse();
  // A server may send interim replies without end; each one would restart
  // every wait.
  int LInterim = 0;
  while (true) {
    LResponse->SetResponseText(InternalReadLn());
    AProtocol->RetrieveHeaders(FMaxHeaderLines);
    if (AProcessCookies) ProcessCookies(AProtocol->GetRequest(), LResponse);
    const int LCode = LResponse->GetResponseCode();
    // Interim replies (100 Continue and the like) precede the real one; our
    // body has been sent already.
    if (LCode / 100 != 1 || LCode == 101) return;
    if (FMaxInterimReplies > 0 && ++LInterim > FMaxInterimReplies)
      throw EIdException(FormatArgs(RSHTTPTooManyInterimReplies, FMaxInterimReplies));
    LResponse->Clear();
  }
}

void TIdCustomHTTP::PrepareRequest(TIdHTTPRequest* ARequest) {
  const TIdURI LURI(ARequest->GetURL());
  const TPrepareKind LKind = FPrepareKind;

  detail::ResolvePathAndParams(*FURI, LURI, ARequest->GetURL());
  if (!LURI.GetHost().empty()) FURI->SetHost(LURI.GetHost());
  CheckHost(FURI->GetHost());

  if (!LURI.GetProtocol().empty())
    FURI->SetProtocol(LURI.GetProtocol());
  else
    FURI->SetProtocol(TextIsSame(FURI->GetProtocol(), "https") ? "https" : "http");
  // HTTP is all this client speaks; any other scheme would get HTTP bytes
  // sent to whatever listens on its port.
  if (!TextIsSame(FURI->GetProtocol(), "http") && !TextIsSame(FURI->GetProtocol(), "https"))
    throw EIdUnknownProtocol(RSHTTPUnknownProtocol);

  if (!LURI.GetPort().empty())
    FURI->SetPort(LURI.GetPort());
  else if (TextIsSame(LURI.GetProtocol(), "http"))
    FURI->SetPort("80");
  else if (TextIsSame(LURI.GetProtocol(), "https"))
    FURI->SetPort("443");
  else if (FURI->GetPort().empty())
    throw EIdUnknownProtocol(RSHTTPUnknownProtocol);
  const int LPort = ParsePort(FURI->GetPort());
  if (LPort < 0) throw EIdException(FormatArgs(RSHTTPInvalidPort, Excerpt(FURI->GetPort())));
  FURI->SetPort(IntToStr(LPort));

  // A URL without a host keeps the host, and with it its address family.
  if (!LURI.GetHost().empty()) FURI->SetIPVersion(LURI.GetIPVersion());
  ARequest->SetIPVersion(FURI->GetIPVersion());

  // Where credentials may go. The caller's URL names the target its
  // credentials are for; a redirect elsewhere (another scheme, host or port,
  // an https to http step included) gets none of them, and credentials in a
  // URL's user information stay with that URL's origin. A server's location
  // cannot hand us credentials either.
  const std::string LOrigin = OriginOf(*FURI);
  if (LKind == pkCall) {
    if (!LURI.GetUsername().empty()) {
      ARequest->SetUsername(LURI.GetUsername());
      ARequest->SetPassword(LURI.GetPassword());
      FURLCredentials = true;
    } else if (FURLCredentials && LOrigin != FCredentialsOrigin) {
      ARequest->SetUsername(std::string());
      ARequest->SetPassword(std::string());
      FURLCredentials = false;
    }
    // An answer to another server's challenge is no answer here.
    if (ARequest->GetAuthentication() && !FCredentialsOrigin.empty() && LOrigin != FCredentialsOrigin)
      ARequest->SetAuthentication(nullptr);
    FCredentialsOrigin = LOrigin;
    FCredentialsWithheld = false;
  } else if (LKind == pkRedirect) {
    FCredentialsWithheld = LOrigin != FCredentialsOrigin;
  }
  FURI->SetUsername(FCredentialsWithheld ? std::string() : ARequest->GetUsername());
  FURI->SetPassword(FCredentialsWithheld ? std::string() : ARequest->GetPassword());
  FLegURL = FURI->GetURI();

  const std::string& LMethod = ARequest->GetMethod();
  const std::string& LOverride = ARequest->GetMethodOverride();
  if ((IsMethod(LMethod, Id_HTTPMethodOptions) || IsMethod(LOverride, Id_HTTPMethodOptions)) &&
      LURI.GetDocument() == "*")
    ARequest->SetURL("*");
  else
    ARequest->SetURL(EncodeRequestTarget(FURI->GetPathAndParams()));

  if ((InList(LMethod, Requires_HTTP_1_1) || InList(LOverride, Requires_HTTP_1_1)) &&
      FProtocolVersion != pv1_1)
    throw EIdException(RSHTTPMethodRequiresVersion);

  if (ARequest->GetSource())
    ARequest->SetContentLength(ARequest->GetSource()->GetSize());
  else if (InList(LMethod, Requires_Content_Length))
    ARequest->SetContentLength(0);
  else
    ARequest->SetContentLength(-1);

  std::string LHost = FURI->GetHost();
  if (FURI->GetIPVersion() == Id_IPv6 && !TIdStack::MakeCanonicalIPv6Address(LHost).empty())
    LHost = "[" + LHost + "]";
  const bool LDefaultPort = (TextIsSame(FURI->GetProtocol(), "http") && FURI->GetPort() == "80") ||
                            (TextIsSame(FURI->GetProtocol(), "https") && FURI->GetPort() == "443");
  if (!LDefaultPort) LHost += ":" + FURI->GetPort();
  ARequest->SetHost(LHost);
}

TIdHTTPConnectionType TIdCustomHTTP::SetHostAndPort() {
  std::string LHost;
  int LPort;
  TIdHTTPConnectionType LResult;
  const bool LHttps = TextIsSame(FURI->GetProtocol(), "HTTPS");
  if (FProxyParameters->GetProxyServer().empty()) {
    if (FSocket && FSocket->GetBinding() && FSocket->GetBinding()->GetIPVersion() != FURI->GetIPVersion()) {
      if (Connected()) Disconnect();
    }
    LHost = FURI->GetHost();
    LPort = ParsePort(FURI->GetPort());
    if (LPort < 0) LPort = 80;
    LResult = LHttps ? ctSSL : ctNormal;
  } else {
    LHost = FProxyParameters->GetProxyServer();
    LPort = FProxyParameters->GetProxyPort();
    if (LPort < 1 || LPort > 65535) throw EIdException(FormatArgs(RSHTTPInvalidPort, IntToStr(LPort)));
    LResult = LHttps ? ctSSLProxy : ctProxy;
  }
  if (!TextIsSame(FHost, LHost) || FPort != LPort) {
    if (Connected()) Disconnect();
  }
  SetHost(LHost);
  SetPort(static_cast<std::uint16_t>(LPort));
  return LResult;
}

void TIdCustomHTTP::ConnectToHost(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  if (FIOHandler) FIOHandler->GetInputBuffer()->Clear();

  // The authority form of a CONNECT target puts an IPv6 address in brackets.
  std::string LDestination = FURI->GetHost();
  if (FURI->GetIPVersion() == Id_IPv6) LDestination = "[" + LDestination + "]";
  LDestination += ":" + FURI->GetPort();

  const TIdHTTPConnectionType LOldProxy = ARequest->GetUseProxy();
  ARequest->SetUseProxy(SetHostAndPort());
  const bool LTunnelled =
      ARequest->GetUseProxy() == ctSSLProxy ||
      (ARequest->GetUseProxy() == ctProxy && FOptions.Contains(hoNonSSLProxyUseConnectVerb));
  if (ARequest->GetUseProxy() != LOldProxy) {
    if (Connected()) Disconnect();
  } else if (LTunnelled && !TextIsSame(ARequest->GetDestination(), LDestination)) {
    // A tunnel leads to one destination only.
    if (Connected()) Disconnect();
  }
  ARequest->SetDestination(LDestination);

  bool LTunnel = false;
  switch (ARequest->GetUseProxy()) {
    case ctNormal:
    case ctSSL:
      if (FProtocolVersion == pv1_0 && ARequest->GetConnection().empty())
        ARequest->SetConnection("keep-alive");
      break;
    case ctProxy:
      ARequest->SetURL(EncodeRequestTarget(FURI->GetURI()));
      if (FProtocolVersion == pv1_0 && ARequest->GetConnection().empty())
        ARequest->SetProxyConnection("keep-alive");
      if (FOptions.Contains(hoNonSSLProxyUseConnectVerb)) LTunnel = !Connected();
      break;
    case ctSSLProxy:
      LTunnel = !Connected();
      break;
  }

  if (FCompressor && FCompressor->GetIsReady()) {
    std::string LEncoding = ARequest->GetAcceptEncoding();
    for (const char* LCoding : {"deflate", "gzip"}) {
      if (IdPos(LCoding, LEncoding) == 0)
        LEncoding += LEncoding.empty() ? LCoding : std::string(", ") + LCoding;
    }
    ARequest->SetAcceptEncoding(LEncoding);
  }
  if (!ARequest->GetAcceptEncoding().empty() && IdPos("identity", ARequest->GetAcceptEncoding()) == 0)
    ARequest->SetAcceptEncoding(ARequest->GetAcceptEncoding() + ", identity");

  if (LTunnel)
    MakeTunnel(ARequest, LDestination);
  else
    CheckAndConnect(ARequest, AResponse);

  // The body follows the head at once (we do not wait for 100 Continue),
  // in the same send where it fits: a small second write would wait for
  // the peer's delayed acknowledgement of the first.
  const bool LBuffering = ARequest->GetSource() && !FIOHandler->WriteBufferingActive();
  if (LBuffering) FIOHandler->WriteBufferOpen(IdRequestSendBlock);
  TScopeGuard LCancel([this] { FIOHandler->WriteBufferCancel(); });
  if (!LBuffering) LCancel.Dismiss();
  FHTTPProto->BuildAndSendRequest(FURI);
  if (ARequest->GetSource()) FIOHandler->Write(ARequest->GetSource(), 0, false);
  if (LBuffering) {
    LCancel.Dismiss();
    FIOHandler->WriteBufferClose();
  }
}

void TIdCustomHTTP::MakeTunnel(TIdHTTPRequest* ARequest, const std::string& ADestination) {
  TOwnedPtr<TIdHTTPProtocol> LTunnel(CreateProtocol());
  TIdHTTPRequest* LRequest = LTunnel->GetRequest();
  TIdHTTPResponse* LResponse = LTunnel->GetResponse();
  LRequest->SetUserAgent(ARequest->GetUserAgent());
  LRequest->SetHost(ARequest->GetHost());
  LRequest->SetPragma("no-cache");
  LRequest->SetURL(ADestination);
  LRequest->SetMethod(Id_HTTPMethodConnect);
  LRequest->SetProxyConnection("keep-alive");
  LRequest->SetUseProxy(ARequest->GetUseProxy());
  LResponse->SetContentStream(nullptr);

  // A challenge from the proxy is answered within the tunnel's set-up; a
  // tunnel is no result to hand to the caller. Whatever happens here, the
  // caller's own request has not been answered yet.
  const TIdHTTPOptions LOldOptions = FOptions;
  FOptions.Include(hoInProcessAuth);
  TScopeGuard LRestore([this, LOldOptions] {
    FOptions = LOldOptions;
    FReplyComplete = false;
  });

  while (true) {
    CheckAndConnect(LRequest, LResponse);
    LTunnel->BuildAndSendRequest(nullptr);
    LResponse->SetResponseText(InternalReadLn());
    if (LResponse->GetResponseText().empty()) {
      LResponse->SetResponseText("HTTP/1.0 200 OK");
      LResponse->SetConnection("close");
    } else {
      // No cookies from a proxy's answer: it speaks for itself, not for the
      // server behind it.
      LTunnel->RetrieveHeaders(FMaxHeaderLines);
    }
    const int LCode = LResponse->GetResponseCode();
    if (LCode / 100 == 2) {
      if (ARequest->GetUseProxy() == ctSSLProxy) {
        if (auto* LSSL = dynamic_cast<TIdSSLIOHandlerSocketBase*>(FIOHandler)) LSSL->SetPassThrough(false);
      }
      return;
    }
    // Only an answerable challenge goes on; any other answer to CONNECT is a
    // failure, even one that no option would raise for, since nothing may go
    // through a tunnel that is not there.
    if (LCode != 407 && LCode != 401) {
      LTunnel->CheckException(LCode, TIdHTTPIgnoreReplies());
      throw EIdHTTPProtocolException::CreateError(LCode, LResponse->GetResponseText(), std::string());
    }
    switch (LTunnel->ProcessResponse(TIdHTTPIgnoreReplies())) {
      case wnAuthRequest:
        LRequest->SetURL(ADestination);
        break;
      case wnReadAndGo:
        ReadResult(LRequest, LResponse);
        FAuthRetries = 0;
        FAuthProxyRetries = 0;
        break;
      case wnGoToURL:
        FAuthRetries = 0;
        FAuthProxyRetries = 0;
        break;
      case wnJustExit:
        throw EIdHTTPProtocolException::CreateError(LCode, LResponse->GetResponseText(), std::string());
      case wnDontKnow:
        throw EIdException(RSHTTPNotAcceptable);
    }
  }
}

void TIdCustomHTTP::CheckAndConnect(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  if (!AResponse->GetKeepAlive()) Disconnect();
  if (FIOHandler) FIOHandler->GetInputBuffer()->Clear();
  CheckForGracefulDisconnect(false);
  if (Connected()) return;

  // The socket's family is that of the host connected to. Through an HTTP
  // proxy that is the proxy, not the URL's host: an address literal gives
  // its own family in the handler, a name is looked up for IPv4, the
  // client's default.
  const bool LViaProxy = ARequest->GetUseProxy() == ctProxy || ARequest->GetUseProxy() == ctSSLProxy;
  SetIPVersion(LViaProxy ? Id_IPv4 : FURI->GetIPVersion());
  auto* LSSL = dynamic_cast<TIdSSLIOHandlerSocketBase*>(FIOHandler);
  switch (ARequest->GetUseProxy()) {
    case ctNormal:
    case ctProxy:
      if (LSSL) {
        LSSL->SetPassThrough(true);
        LSSL->SetURIToCheck(FURI->GetURI());
      }
      break;
    case ctSSL:
    case ctSSLProxy:
      if (!LSSL && FIOHandler && FManagedIOHandler) {
        // A plain handler the client made for an earlier http request is no
        // obstacle: it makes a TLS-capable one instead.
        SetIOHandler(nullptr);
      }
      if (!FIOHandler) {
        LSSL = MakeDefaultSSLIOHandler();
        if (!LSSL) throw EIdIOHandlerPropInvalid(RSIOHandlerPropInvalid);
        SetIOHandler(LSSL);
        FManagedIOHandler = true;
        LSSL->OnStatus = OnStatus;
      } else if (!LSSL) {
        throw EIdIOHandlerPropInvalid(RSIOHandlerPropInvalid);
      }
      LSSL->SetURIToCheck(FURI->GetURI());
      LSSL->SetPassThrough(ARequest->GetUseProxy() == ctSSLProxy);
      break;
  }
  // A failed connect (a TLS handshake included) closes the handler before
  // it passes on.
  FFreshConnection = true;
  Connect();
}

std::string TIdCustomHTTP::InternalReadLn() {
  CheckConnected();
  // Header bytes are kept as they came (our text is UTF-8): a Location with
  // UTF-8 in it goes out again percent-encoded, cookies return unchanged.
  // Terminator and encodings by reference: a line costs no string and no
  // shared-pointer copy.
  const IIdTextEncodingPtr& LUTF8 = detail::SharedEncoding(encUTF8);
  std::string LLine = FIOHandler->ReadLn(detail::GLineFeedTerminator, IdTimeoutDefault, -1, LUTF8, LUTF8);
  if (FIOHandler->GetReadLnTimedOut()) throw EIdReadTimeout(RSReadTimeout);
  return LLine;
}

void TIdCustomHTTP::DropConnection() {
  // Called while another failure is on its way; that one is the news.
  try {
    Disconnect(false);
  } catch (const std::exception&) {
  }
}

// ------------------------------------------------------------ reading body

bool TIdCustomHTTP::DataPending(int ATimeout) {
  if (!FIOHandler) return false;
  if (!FIOHandler->InputBufferIsEmpty()) return true;
  FIOHandler->CheckForDataOnSource(ATimeout);
  return !FIOHandler->InputBufferIsEmpty();
}

void TIdCustomHTTP::ReadResult(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  const bool LChunked = IdLowerCase(AResponse->GetTransferEncoding()).find("chunked") != std::string::npos;
  const bool LMultipart = IsHeaderMediaType(AResponse->GetContentType(), "multipart");
  bool LCanRead;
  if (LChunked)
    LCanRead = !FOptions.Contains(hoNoReadChunked);
  else if (AResponse->GetHasContentLength())
    LCanRead = AResponse->GetContentLength() > 0;
  else if (LMultipart)
    LCanRead = !FOptions.Contains(hoNoReadMultipartMIME);
  else
    LCanRead = true;
  if (LCanRead) {
    const int LCode = AResponse->GetResponseCode();
    const bool LHead = IsMethod(ARequest->GetMethod(), Id_HTTPMethodHead) ||
                       IsMethod(ARequest->GetMethodOverride(), Id_HTTPMethodHead);
    if (!LHead && LCode / 100 != 1 && LCode != 204 && LCode != 304) {
      if (LCode / 100 == 3) {
        LCanRead = DataPending(5000);
        // An announced body that did not come in time may still come, and
        // would then be read as the next reply.
        if (!LCanRead && (LChunked || AResponse->GetHasContentLength())) DropConnection();
      }
    } else {
      LCanRead = FOptions.Contains(hoWaitForUnexpectedData) && DataPending(100);
    }
  }
  if (!LCanRead) return;
  // What is over the limit is refused before a byte of it is read; the rest
  // of the body is still on the connection, which cannot carry another reply.
  try {
    if (FMaxBodySize > 0 && !LChunked && AResponse->GetHasContentLength() &&
        AResponse->GetContentLength() > FMaxBodySize)
      RaiseBodyTooLarge();
    ReadBody(AResponse, LChunked, LMultipart);
  } catch (const EIdHTTPBodyTooLarge&) {
    DropConnection();
    throw;
  }
}

void TIdCustomHTTP::ReadBody(TIdHTTPResponse* AResponse, bool AChunked, bool AMultipart) {
  const bool LChunked = AChunked;
  const bool LMultipart = AMultipart;
  CheckConnected();
  TStream* const LOriginal = AResponse->GetContentStream();
  enum { pmNone, pmHTML, pmXML } LMode = pmNone;
  if (LOriginal && IsContentTypeHtml(AResponse) && !FOptions.Contains(hoNoParseMetaHTTPEquiv))
    LMode = pmHTML;
  else if (LOriginal && IsContentTypeAppXml(AResponse) && !FOptions.Contains(hoNoParseXmlCharset))
    LMode = pmXML;
  TOwnedPtr<TMemoryStream> LParseStream;
  if (LMode != pmNone && !dynamic_cast<TMemoryStream*>(LOriginal)) {
    LParseStream.reset(new TMemoryStream());
    AResponse->SetContentStream(LParseStream.get());
  }
  TScopeGuard LPutBack([&] { AResponse->SetContentStream(LOriginal); });
  TStream* const LStored = AResponse->GetContentStream();
  TOwnedPtr<TIdCappedStream> LCapped;
  if (LStored && FMaxBodySize > 0)
    LCapped.reset(new TIdCappedStream(LStored, FMaxBodySize, [this] { RaiseBodyTooLarge(); }));
  TStream* const LContent = LCapped ? static_cast<TStream*>(LCapped.get()) : LStored;

  // The body is inflated as it arrives, so memory stays flat however large
  // it is.
  TOwnedPtr<TIdInflateStream> LInflate;
  if (LContent && FCompressor && FCompressor->GetIsReady()) {
    const int LMethod = PosInStrArray(AResponse->GetContentEncoding(), {"deflate", "gzip"}, false) + 1;
    if (LMethod > 0)
      LInflate.reset(FCompressor->CreateInflateStream(LContent, LMethod == 1 ? zfDeflateAuto : zfAuto));
  }
  TStream* const LTarget = LInflate ? static_cast<TStream*>(LInflate.get()) : LContent;

  if (LChunked) {
    ReadChunked(AResponse, LTarget);
  } else if (AResponse->GetHasContentLength()) {
    if (AResponse->GetContentLength() > 0) ReadKnownLength(LTarget, AResponse->GetContentLength());
  } else if (LMultipart) {
    ReadMIME(AResponse, LTarget);
  } else {
    ReadToClose(LTarget);
  }
  if (LInflate) LInflate->Finish();

  if (LMode == pmHTML)
    AResponse->ProcessMetaHTTPEquiv();
  else if (LMode == pmXML)
    AResponse->SetCharSet(DetectXmlCharset(LStored));
  if (LParseStream) LOriginal->CopyFrom(LParseStream.get(), 0);

  // A length beside chunking is how requests get smuggled (RFC 9112 6.3):
  // chunking decided the body, and the connection is not trusted further.
  if (LChunked && AResponse->GetHasContentLength()) DropConnection();
}

void TIdCustomHTTP::ReadKnownLength(TStream* ATarget, std::int64_t ALength) {
  TIdDiscardStream LDiscard;
  TStream* LTarget = ATarget ? ATarget : &LDiscard;
  const std::int64_t LStart = LTarget->GetPosition();
  try {
    FIOHandler->ReadStream(LTarget, ALength, false);
  } catch (const EIdHTTPIncompleteReply&) {
    throw;
  } catch (const EIdConnClosedGracefully&) {
    throw EIdHTTPIncompleteReply(FormatArgs(RSHTTPIncompleteBody, LTarget->GetPosition() - LStart, ALength));
  }
}

void TIdCustomHTTP::ReadToClose(TStream* ATarget) {
  if (FMaxBodySize <= 0) {
    FIOHandler->ReadStream(ATarget, -1, true);
    return;
  }
  // The close before the byte after the limit is the body's normal end.
  try {
    FIOHandler->ReadStream(ATarget, FMaxBodySize + 1, false);
  } catch (const EIdConnClosedGracefully&) {
    return;
  }
  RaiseBodyTooLarge();
}

void TIdCustomHTTP::RaiseBodyTooLarge() const {
  throw EIdHTTPBodyTooLarge(FormatArgs(RSHTTPBodyTooLarge, FMaxBodySize));
}

std::int64_t TIdCustomHTTP::ChunkSize() {
  // The usual case: the whole size line is buffered. It is read where it
  // lies and leaves the buffer with its terminator in one removal, as a line
  // read would take it, without making a string of it.
  TIdBuffer* LBuffer = FIOHandler->GetInputBuffer();
  const int LEnd = LBuffer->IndexOf(static_cast<std::uint8_t>(LF), 0);
  if (LEnd >= 0 && LEnd <= IdChunkSizeLineMax) {
    int LLast = LEnd;
    if (LLast > 0 && LBuffer->PeekByte(LLast - 1) == CR) --LLast;
    // The size ends at the first ";" (extensions carry nothing we use) and
    // is trimmed as Trim does.
    int LFirst = 0;
    for (int i = 0; i < LLast; ++i) {
      if (LBuffer->PeekByte(i) == ';') {
        LLast = i;
        break;
      }
    }
    while (LFirst < LLast && LBuffer->PeekByte(LFirst) <= ' ') ++LFirst;
    while (LLast > LFirst && LBuffer->PeekByte(LLast - 1) <= ' ') --LLast;
    std::int64_t LValue = 0;
    bool LValid = LLast > LFirst;
    for (int i = LFirst; i < LLast && LValid; ++i) {
      const int LDigit = HexDigitValue(LBuffer->PeekByte(i));
      if (LDigit < 0 || LValue > (std::numeric_limits<std::int64_t>::max() - LDigit) / 16)
        LValid = false;
      else
        LValue = LValue * 16 + LDigit;
    }
    std::string LSize;
    if (!LValid)
      for (int i = LFirst; i < LLast; ++i) LSize += static_cast<char>(LBuffer->PeekByte(i));
    LBuffer->Remove(LEnd + 1);
    if (!LValid) throw EIdException(FormatArgs(RSHTTPInvalidChunkSize, Excerpt(LSize)));
    return LValue;
  }
  std::string LLine;
  try {
    const IIdTextEncodingPtr& LUTF8 = detail::SharedEncoding(encUTF8);
    LLine =
        FIOHandler->ReadLn(detail::GLineFeedTerminator, IdTimeoutDefault, IdChunkSizeLineMax, LUTF8, LUTF8);
  } catch (const EIdReadLnMaxLineLengthExceeded&) {
    throw EIdException(RSHTTPChunkSizeLineTooLong);
  }
  if (FIOHandler->GetReadLnTimedOut()) throw EIdReadTimeout(RSReadTimeout);
  if (FIOHandler->ReadLnSplit()) throw EIdException(RSHTTPChunkSizeLineTooLong);
  // Extensions after ";" carry nothing we use.
  const std::string LSize = Trim(Fetch(LLine, ";"));
  // Hexadecimal digits only: no sign, no prefix, nothing beyond 63 bits.
  std::int64_t LValue = 0;
  bool LValid = !LSize.empty();
  for (char C : LSize) {
    const int LDigit = HexDigitValue(static_cast<unsigned char>(C));
    if (LDigit < 0 || LValue > (std::numeric_limits<std::int64_t>::max() - LDigit) / 16) {
      LValid = false;
      break;
    }
    LValue = LValue * 16 + LDigit;
  }
  if (!LValid) throw EIdException(FormatArgs(RSHTTPInvalidChunkSize, Excerpt(LSize)));
  return LValue;
}

void TIdCustomHTTP::ReadChunked(TIdHTTPResponse* AResponse, TStream* ATarget) {
  DoStatus(hsStatusText, {std::string(RSHTTPChunkStarted)});
  BeginWork(wmRead);
  TScopeGuard LEndWork([this] { EndWork(wmRead); });
  TIdBuffer* const LBuffer = FIOHandler->GetInputBuffer();
  try {
    std::int64_t LSize = ChunkSize();
    // The chunk sizes announce the body's growth: a chunk that would take it
    // past the limit is refused before its data is read.
    std::int64_t LLeft = FMaxBodySize;
    while (LSize != 0) {
      if (FMaxBodySize > 0) {
        if (LSize > LLeft) RaiseBodyTooLarge();
        LLeft -= LSize;
      }
      // A chunk that is all in the buffer (small chunks come many to a
      // receive) needs no read of its own.
      const bool LBuffered = FIOHandler->GetWorkTarget() == this && LSize <= LBuffer->GetSize();
      if (ATarget) {
        if (OnChunkReceived) {
          // The chunk grows with the bytes that arrive, never with the size
          // the peer announced.
          TMemoryStream LChunk;
          FIOHandler->ReadStream(&LChunk, LSize, false);
          TIdBytes LBytes(LChunk.Memory(), LChunk.Memory() + LChunk.GetSize());
          OnChunkReceived(this, LBytes);
          if (!LBytes.empty()) ATarget->WriteBuffer(LBytes.data(), static_cast<std::int64_t>(LBytes.size()));
        } else if (LBuffered && ATarget->GetPosition() == ATarget->GetSize()) {
          // What ReadStream does with bytes at hand and a stream at its end;
          // its work events are nested in ours and call no listener.
          LBuffer->ExtractToStream(ATarget, static_cast<int>(LSize));
        } else {
          FIOHandler->ReadStream(ATarget, LSize, false);
        }
      } else if (LBuffered) {
        LBuffer->Remove(static_cast<int>(LSize));
      } else {
        FIOHandler->Discard(LSize);
      }
      // The CR LF after the data, when at hand, leaves as the empty line it
      // is.
      const int LHave = LBuffer->GetSize();
      if (LHave >= 2 && LBuffer->PeekByte(0) == CR && LBuffer->PeekByte(1) == LF)
        LBuffer->Remove(2);
      else if (LHave >= 1 && LBuffer->PeekByte(0) == LF)
        LBuffer->Remove(1);
      else if (!InternalReadLn().empty())
        throw EIdException(RSHTTPChunkNotTerminated);
      LSize = ChunkSize();
    }
  } catch (const EIdHTTPIncompleteReply&) {
    throw;
  } catch (const EIdConnClosedGracefully&) {
    throw EIdHTTPIncompleteReply(RSHTTPIncompleteChunkedBody);
  }

  // The trailer; every chunk has arrived, so a close here loses nothing.
  TIdHeaderList* LHeaders = AResponse->GetRawHeaders();
  try {
    int LCount = 0;
    std::string LLine = InternalReadLn();
    while (!LLine.empty()) {
      if (FMaxHeaderLines > 0 && ++LCount > FMaxHeaderLines)
        throw EIdException(FormatArgs(RSHTTPTooManyHeaderLines, FMaxHeaderLines));
      LHeaders->Add(LLine);
      LLine = InternalReadLn();
    }
  } catch (const EIdConnClosedGracefully&) {
  }
}

void TIdCustomHTTP::ReadMIME(TIdHTTPResponse* AResponse, TStream* ATarget) {
  const std::string LBoundary = ExtractHeaderSubItem(AResponse->GetContentType(), "boundary", QuoteHTTP);
  const std::string LMarkerText = "--" + LBoundary + "--";
  const TIdBytes LMarker(LMarkerText.begin(), LMarkerText.end());
  const int LKeep = static_cast<int>(LMarker.size()) - 1;
  TIdBuffer* LBuffer = FIOHandler->GetInputBuffer();
  auto LMove = [&](int ACount) {
    if (ACount <= 0) return;
    if (ATarget)
      LBuffer->ExtractToStream(ATarget, ACount);
    else
      LBuffer->Remove(ACount);
  };

  BeginWork(wmRead);
  TScopeGuard LEndWork([this] { EndWork(wmRead); });
  try {
    while (true) {
      const int LPos = LBuffer->GetSize() > 0 ? LBuffer->IndexOf(LMarker, 0) : -1;
      if (LPos >= 0) {
        LMove(LPos + static_cast<int>(LMarker.size()));
        InternalReadLn();
        return;
      }
      // Everything that cannot hold the start of the marker goes on now.
      LMove(LBuffer->GetSize() - LKeep);
      if (FIOHandler->ReadFromSource(false, IdTimeoutDefault, true) <= 0)
        FIOHandler->CheckForDisconnect(true, true);
    }
  } catch (const EIdConnClosedGracefully&) {
    // A close ends a multipart body whose end marker never came.
    LMove(LBuffer->GetSize());
  }
}

// ------------------------------------------------------------------ cookies

void TIdCustomHTTP::ProcessCookies(TIdHTTPRequest* /*ARequest*/, TIdHTTPResponse* AResponse) {
  if (!FAllowCookies) return;
  if (!FCookieManager) {
    SetCookieManager(TComponent::Create<TIdCookieManager>(this));
    FImplicitCookieManager = true;
  }
  TStringList LCookies;
  AResponse->GetRawHeaders()->Extract("Set-Cookie", &LCookies);
  AResponse->GetMetaHTTPEquiv()->GetRawHeaders()->Extract("Set-Cookie", &LCookies);
  if (LCookies.Count() > 0) FCookieManager->AddServerCookies(&LCookies, FURI);
}

void TIdCustomHTTP::SetCookies(TIdURI* AURL, TIdHTTPRequest* ARequest) {
  if (!FAllowCookies || !FCookieManager) return;
  FCookieManager->GenerateClientCookies(AURL, TextIsSame(AURL->GetProtocol(), "HTTPS"),
                                        ARequest->GetRawHeaders());
}

// --------------------------------------------- redirects and authentication

bool TIdCustomHTTP::DoOnRedirect(std::string& VLocation, std::string& VMethod, int ARedirectCount) {
  bool LHandled = FHandleRedirects;
  if (OnRedirect) {
    int LCount = ARedirectCount;
    OnRedirect(this, VLocation, LCount, LHandled, VMethod);
  }
  return LHandled;
}

TIdAuthenticationClass TIdCustomHTTP::FindChallengeClass(TIdHeaderList* AChallenges,
                                                         const std::vector<std::string>& ASkip,
                                                         std::string& VScheme) {
  for (int i = 0; i < AChallenges->Count(); ++i) {
    std::string LLine = Trim(AChallenges->Get(i));
    const std::string LScheme = Fetch(LLine, " ");
    if (LScheme.empty() || PosInStrArray(LScheme, ASkip, false) >= 0) continue;
    if (TIdAuthenticationClass LClass = FindAuthClass(LScheme)) {
      VScheme = LScheme;
      return LClass;
    }
  }
  return nullptr;
}

bool TIdCustomHTTP::DoOnAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  return DoAuthorization(false, ARequest, AResponse);
}

bool TIdCustomHTTP::DoOnProxyAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  return DoAuthorization(true, ARequest, AResponse);
}

bool TIdCustomHTTP::DoAuthorization(bool AProxy, TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  if (AProxy)
    ++FAuthProxyRetries;
  else
    ++FAuthRetries;
  TIdHeaderList* LChallenges = AProxy ? AResponse->GetProxyAuthenticate() : AResponse->GetWWWAuthenticate();
  // A server our credentials do not belong to gets none of them: it is
  // answered only with what the program hands over for it.
  bool LWithheld = !AProxy && FCredentialsWithheld;

  auto LGet = [&]() {
    return AProxy ? FProxyParameters->GetAuthentication() : ARequest->GetAuthentication();
  };
  auto LSet = [&](TIdAuthentication* A) {
    if (AProxy)
      FProxyParameters->SetAuthentication(A);
    else
      ARequest->SetAuthentication(A);
  };
  auto LUser = [&]() {
    return AProxy      ? FProxyParameters->GetProxyUsername()
           : LWithheld ? std::string()
                       : ARequest->GetUsername();
  };
  auto LPassword = [&]() {
    return AProxy      ? FProxyParameters->GetProxyPassword()
           : LWithheld ? std::string()
                       : ARequest->GetPassword();
  };
  const TIdOnSelectAuthorization& LOnSelect = AProxy ? OnSelectProxyAuthorization : OnSelectAuthorization;
  const TIdOnAuthorization& LOnAuthorization = AProxy ? OnProxyAuthorization : OnAuthorization;

  if (LWithheld && LGet()) LSet(nullptr);

  std::vector<std::string> LGaveUp;
  while (true) {
    // Made here from the challenge, by us: may be dropped for the next
    // scheme the server offers when it cannot answer at all.
    bool LFresh = false;
    if (!LGet()) {
      std::string LScheme;
      TIdAuthenticationClass LClass = FindChallengeClass(LChallenges, LGaveUp, LScheme);
      const bool LFirstChoice = LGaveUp.empty();
      if (LOnSelect && LFirstChoice) {
        const TIdAuthenticationClass LFound = LClass;
        LOnSelect(this, LClass, LChallenges);
        if (LClass != LFound) LScheme.clear();
      }
      if (!LClass) return false;
      LSet(LClass());
      LFresh = !LScheme.empty();
      if (LFresh) LGaveUp.push_back(LScheme);
    }
    TIdAuthentication* LAuthentication = LGet();
    LAuthentication->SetUserName(LUser());
    LAuthentication->SetPassword(LPassword());
    if (!AProxy) LAuthentication->GetParams()->SetValue("Authorization", LAuthentication->Authentication());
    LAuthentication->SetAuthParams(LChallenges);

    // A program that keeps saying "handled" without giving anything the
    // scheme can use must not keep us here.
    int LAsked = 0;
    while (true) {
      const TIdAuthWhatsNext LNext = LAuthentication->Next();
      if (LNext == wnDoRequest) return true;
      if (LNext == wnFail) break;
      if (!LOnAuthorization || ++LAsked > std::max(FMaxAuthRetries, 1)) return false;
      LAuthentication->SetUserName(LUser());
      LAuthentication->SetPassword(LPassword());
      bool LHandled = false;
      LOnAuthorization(this, LAuthentication, LHandled);
      if (!LHandled) return false;
      if (AProxy) {
        FProxyParameters->SetProxyUsername(LAuthentication->GetUsername());
        FProxyParameters->SetProxyPassword(LAuthentication->GetPassword());
      } else {
        ARequest->SetBasicAuthentication(true);
        ARequest->SetUsername(LAuthentication->GetUsername());
        ARequest->SetPassword(LAuthentication->GetPassword());
        if (LWithheld) {
          // The program answered this server itself: these credentials are
          // its own.
          FCredentialsOrigin = OriginOf(*FURI);
          FCredentialsWithheld = false;
          FURLCredentials = false;
          LWithheld = false;
        }
      }
    }
    // The scheme gave up. One we picked that could not even start makes
    // room for the next one the server offers.
    if (!LFresh || LAuthentication->GetCurrentStep() != 0) return false;
    LSet(nullptr);
  }
}

void TIdCustomHTTP::DoOnDisconnected() {
  TIdTCPClientCustom::DoOnDisconnected();
  if (!FHTTPProto) return;
  TIdHTTPRequest* LRequest = GetRequest();
  if (TIdAuthentication* LAuthentication = LRequest->GetAuthentication()) {
    if (LAuthentication->GetCurrentStep() == LAuthentication->Steps()) {
      if (FAuthenticationManager && !FCredentialsWithheld)
        FAuthenticationManager->AddAuthentication(LAuthentication, FURI);
      LRequest->SetAuthentication(nullptr);
    }
  }
  if (TIdAuthentication* LProxy = FProxyParameters ? FProxyParameters->GetAuthentication() : nullptr) {
    if (LProxy->GetCurrentStep() == LProxy->Steps()) LProxy->Reset();
  }
}

// ============================================================ content types

bool IsContentTypeHtml(TIdEntityHeaderInfo* AInfo) {
  return IsHeaderMediaTypes(AInfo->GetContentType(),
                            {"text/html", "text/html-sandboxed", "application/xhtml+xml"});
}

bool IsContentTypeAppXml(TIdEntityHeaderInfo* AInfo) {
  const std::string& LType = AInfo->GetContentType();
  return IsHeaderMediaTypes(
             LType, {"application/xml", "application/xml-external-parsed-entity", "application/xml-dtd"}) ||
         (!IsHeaderMediaType(LType, "text") && TextEndsWith(ExtractHeaderMediaSubType(LType), "+xml"));
}

std::string DetectXmlCharset(TStream* AStream) {
  std::string LResult = "UTF-8";
  if (!AStream) return LResult;
  std::int64_t LRestore = AStream->GetPosition();
  TScopeGuard LSeekBack([&] { AStream->SetPosition(LRestore); });
  AStream->SetPosition(0);

  std::uint8_t LHead[4] = {0, 0, 0, 0};
  int LRead = 0;
  while (LRead < 4) {
    const std::int64_t LGot = AStream->Read(LHead + LRead, 4 - LRead);
    if (LGot <= 0) break;
    LRead += static_cast<int>(LGot);
  }
  if (LRead < 3) return LResult;
  const std::uint32_t V = (std::uint32_t(LHead[0]) << 24) | (std::uint32_t(LHead[1]) << 16) |
                          (std::uint32_t(LHead[2]) << 8) | std::uint32_t(LHead[3]);

  struct TMark {
    std::uint32_t FMark, FMask;
    int FLength;
    const char* FName;
  };
  static const TMark LMarks[] = {
      {0x0000FEFF, 0xFFFFFFFF, 4, "UCS-4BE"},  {0x0000FFFE, 0xFFFFFFFF, 4, ""},
      {0xFFFE0000, 0xFFFFFFFF, 4, "UCS-4LE"},  {0xFEFF0000, 0xFFFFFFFF, 4, ""},
      {0xFEFF0000, 0xFFFF0000, 2, "UTF-16BE"}, {0xFFFE0000, 0xFFFF0000, 2, "UTF-16LE"},
      {0xEFBBBF00, 0xFFFFFF00, 3, "UTF-8"},
  };
  for (const TMark& M : LMarks) {
    if ((V & M.FMask) == M.FMark) {
      LRestore += M.FLength;
      return M.FName;
    }
  }
  if (LRead < 4) return LResult;

  // The first character "<" in each form: its size in bytes and, for the
  // UCS-4 forms, which byte of it carries the character.
  enum TForm { fUCS4, fUTF16BE, fUTF16LE, fASCII, fEBCDIC };
  struct TPattern {
    std::uint32_t FPattern;
    TForm FForm;
    int FSize;
    int FByte;
  };
  static const TPattern LPatterns[] = {
      {0x0000003C, fUCS4, 4, 3},  {0x00003C00, fUCS4, 4, 2},    {0x3C000000, fUCS4, 4, 0},
      {0x003C0000, fUCS4, 4, 1},  {0x003C003F, fUTF16BE, 2, 0}, {0x3C003F00, fUTF16LE, 2, 0},
      {0x3C3F786D, fASCII, 1, 0}, {0x4C6FA794, fEBCDIC, 1, 0},
  };
  const TPattern* LFound = nullptr;
  for (const TPattern& P : LPatterns) {
    if (V == P.FPattern) {
      LFound = &P;
      break;
    }
  }
  if (!LFound) return LResult;

  // The declaration up to its ">", as plain text.
  AStream->SetPosition(0);
  std::string LDeclaration;
  std::uint8_t LChar[4];
  constexpr std::size_t LMaxDeclaration = 1024;
  while (LDeclaration.size() < LMaxDeclaration) {
    if (AStream->Read(LChar, LFound->FSize) != LFound->FSize) break;
    char C;
    switch (LFound->FForm) {
      case fUCS4:
        C = static_cast<char>(LChar[LFound->FByte]);
        break;
      case fUTF16BE:
        C = LChar[0] == 0 && LChar[1] < 0x80 ? static_cast<char>(LChar[1]) : '?';
        break;
      case fUTF16LE:
        C = LChar[1] == 0 && LChar[0] < 0x80 ? static_cast<char>(LChar[0]) : '?';
        break;
      case fEBCDIC:
        C = GEbcdicToAscii.FChars[LChar[0]];
        break;
      default:
        C = static_cast<char>(LChar[0]);
        break;
    }
    LDeclaration += C;
    if (C == '>') break;
  }

  std::string::size_type P = LDeclaration.find("encoding");
  if (P == std::string::npos) return LResult;
  P += 8;
  auto LSkipSpaces = [&] {
    while (P < LDeclaration.size() && (LDeclaration[P] == ' ' || LDeclaration[P] == '\t' ||
                                       LDeclaration[P] == '\r' || LDeclaration[P] == '\n'))
      ++P;
  };
  LSkipSpaces();
  if (P >= LDeclaration.size() || LDeclaration[P] != '=') return LResult;
  ++P;
  LSkipSpaces();
  if (P >= LDeclaration.size() || (LDeclaration[P] != '"' && LDeclaration[P] != '\'')) return LResult;
  const char LQuote = LDeclaration[P++];
  const std::string::size_type LEnd = LDeclaration.find(LQuote, P);
  if (LEnd == std::string::npos) return LResult;
  return Trim(LDeclaration.substr(P, LEnd - P));
}
