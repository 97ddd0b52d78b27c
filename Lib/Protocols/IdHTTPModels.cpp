// The request and reply models of the client: what SetHeaders leaves out
// without credentials, the reply code, keep-alive and the meta tags.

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

using detail::RemoveHeaders;

namespace {

// True when a comma-separated header value holds the token.
bool HasToken(const std::string& AValue, const char* AToken) {
  std::string LRest = AValue;
  while (!LRest.empty()) {
    if (TextIsSame(Trim(Fetch(LRest, ",")), AToken)) return true;
  }
  return false;
}

// Headers that belong to the connection and the framing of a message; a
// document's meta tags cannot change how its own bytes were delimited.
bool IsFramingHeader(const std::string& AName) {
  for (const char* LName :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length"})
    if (TextIsSame(Trim(AName), LName)) return true;
  return false;
}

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
