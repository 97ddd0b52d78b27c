// One request with its reply: the head built, checked and written, the
// reply's headers read, and the verdict on it.

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>
#include <string_view>

#include "IdExceptionCore.h"
#include "IdGlobalProtocols.h"
#include "IdHTTP.h"
#include "IdHTTPDetail.h"
#include "IdResourceStringsCore.h"
#include "IdResourceStringsProtocols.h"
#include "IdSSL.h"
#include "IdStack.h"

using detail::Excerpt;
using detail::IsMethod;
using detail::RemoveHeaders;

namespace {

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

}  // namespace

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
