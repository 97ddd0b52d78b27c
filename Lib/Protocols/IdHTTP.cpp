#include "IdHTTP.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>
#include <string_view>

#include "IdExceptionCore.h"
#include "IdGlobalProtocols.h"
#include "IdHTTPDetail.h"
#include "IdResourceStringsCore.h"
#include "IdResourceStringsProtocols.h"
#include "IdSSL.h"
#include "IdStack.h"

using detail::Excerpt;
using detail::IsMethod;
using detail::OriginOf;

namespace {

// A request body is sent in blocks of this size, the head with the first.
constexpr int IdRequestSendBlock = 65536;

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

}  // namespace

const std::vector<std::string> Requires_HTTP_1_1 = {"TRACE", "PUT", "OPTIONS", "DELETE", "PATCH"};
const std::vector<std::string> Requires_Content_Length = {"POST", "PUT"};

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
