// The blocking HTTP/1.0 and HTTP/1.1 client. One call of a method operation
// (Get, Head, Post, Put, Delete, Options, Trace, Patch) runs one whole
// exchange on the calling thread: it builds the request, reuses the open
// connection or opens a new one (directly, through an HTTP proxy with an
// absolute target, or through a CONNECT tunnel), writes the request head in
// one send, reads the reply, follows redirects and answers authentication
// challenges within their limits, and returns the body or raises.
//
// Credentials stay with the origin (scheme, host and port) they were given
// for: a redirect elsewhere, or from https to http, sends neither the
// Authorization header nor the user and password of the first URL, and
// Proxy-Authorization goes to the proxy only.
//
// The unit spans several files: IdHTTPModels.cpp (the request and reply
// models), IdHTTPProtocol.cpp (one request and its reply: the head built,
// checked and written, the reply's headers, the verdict), IdHTTP.cpp (the
// client: settings, the method operations, the request cycle, connecting and
// tunnels, cookies), IdHTTPBody.cpp (the body readers), IdHTTPAuth.cpp
// (redirects and the authentication loop) and IdHTTPXmlCharset.cpp (content
// types and the XML declaration's character set); IdHTTPDetail.h holds the
// few helpers they share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Classes.h"
#include "IdAuthentication.h"
#include "IdAuthenticationManager.h"
#include "IdCookieManager.h"
#include "IdException.h"
#include "IdGlobal.h"
#include "IdHTTPHeaderInfo.h"
#include "IdHeaderList.h"
#include "IdMultipartFormData.h"
#include "IdTCPClient.h"
#include "IdURI.h"
#include "IdZLibCompressorBase.h"
#include "Sets.h"
#include "Streams.h"

class TIdCustomHTTP;

inline constexpr int Id_TIdHTTP_RedirectMax = 15;
inline constexpr bool Id_TIdHTTP_HandleRedirects = false;
inline constexpr int Id_TIdHTTP_MaxHeaderLines = 255;
// Interim replies (100 Continue and the like) allowed before the final one.
inline constexpr int Id_TIdHTTP_MaxInterimReplies = 10;
inline constexpr int Id_TIdHTTP_MaxAuthRetries = 3;

enum TIdHTTPProtocolVersion { pv1_0 = 0, pv1_1 = 1 };
inline constexpr const char* ProtocolVersionString[2] = {"1.0", "1.1"};

enum TIdHTTPConnectionType { ctNormal = 0, ctSSL = 1, ctProxy = 2, ctSSLProxy = 3 };

// The verdict on a reply.
enum TIdHTTPWhatsNext { wnGoToURL = 0, wnJustExit = 1, wnDontKnow = 2, wnReadAndGo = 3, wnAuthRequest = 4 };

enum TIdHTTPOption {
  hoInProcessAuth = 0,
  hoKeepOrigProtocol = 1,
  hoForceEncodeParams = 2,
  hoNonSSLProxyUseConnectVerb = 3,
  hoNoParseMetaHTTPEquiv = 4,
  hoWaitForUnexpectedData = 5,
  hoTreat302Like303 = 6,
  hoNoProtocolErrorException = 7,
  hoNoReadMultipartMIME = 8,
  hoNoParseXmlCharset = 9,
  hoWantProtocolErrorContent = 10,
  hoNoReadChunked = 11
};
using TIdHTTPOptions = TSet<TIdHTTPOption>;
inline constexpr TIdHTTPOptions Id_TIdHTTP_HTTPOptions{hoForceEncodeParams};

inline constexpr char Id_HTTPMethodHead[] = "HEAD";
inline constexpr char Id_HTTPMethodGet[] = "GET";
inline constexpr char Id_HTTPMethodPost[] = "POST";
inline constexpr char Id_HTTPMethodOptions[] = "OPTIONS";
inline constexpr char Id_HTTPMethodTrace[] = "TRACE";
inline constexpr char Id_HTTPMethodPut[] = "PUT";
inline constexpr char Id_HTTPMethodDelete[] = "DELETE";
inline constexpr char Id_HTTPMethodConnect[] = "CONNECT";
inline constexpr char Id_HTTPMethodPatch[] = "PATCH";

// Methods that HTTP/1.0 does not have, and methods that always send a length.
extern const std::vector<std::string> Requires_HTTP_1_1;
extern const std::vector<std::string> Requires_Content_Length;

// Status codes that a call shall not raise for.
using TIdHTTPIgnoreReplies = std::vector<std::int16_t>;

// ---- Exceptions

class EIdUnknownProtocol : public EIdException {
 public:
  using EIdException::EIdException;
};

class EIdReplyError : public EIdException {
 public:
  using EIdException::EIdException;
};

class EIdReplyRFCError : public EIdReplyError {
 public:
  using EIdReplyError::EIdReplyError;
  EIdReplyRFCError(int AErrorCode, const std::string& AReplyMessage)
      : EIdReplyError(AReplyMessage), FErrorCode(AErrorCode) {}
  int GetErrorCode() const { return FErrorCode; }

 protected:
  int FErrorCode = 0;
};

// A reply whose status is an error: the message is the status line, the
// code is the status code, and ErrorMessage is the reply's body as text.
class EIdHTTPProtocolException : public EIdReplyRFCError {
 public:
  EIdHTTPProtocolException(int AErrorCode, const std::string& AReplyMessage, const std::string& AErrorMessage)
      : EIdReplyRFCError(AErrorCode, AReplyMessage), FErrorMessage(AErrorMessage) {}
  static EIdHTTPProtocolException CreateError(int AErrCode, const std::string& AReplyMessage,
                                              const std::string& AErrorMessage) {
    return EIdHTTPProtocolException(AErrCode, AReplyMessage, AErrorMessage);
  }
  const std::string& GetErrorMessage() const { return FErrorMessage; }

 private:
  std::string FErrorMessage;
};

// The peer closed before the reply it announced was complete: the body is
// shorter than its length, or a chunked body stops before its last chunk,
// or the header block has no end. A graceful close all the same, so the
// steps that read a body only to drop it go on as after any close.
class EIdHTTPIncompleteReply : public EIdConnClosedGracefully {
 public:
  using EIdConnClosedGracefully::EIdConnClosedGracefully;
};

// A reply body larger than the client's MaxBodySize. Raised before the
// bytes beyond the limit are read; the rest of the body is still on the
// connection, so the client drops it.
class EIdHTTPBodyTooLarge : public EIdException {
 public:
  using EIdException::EIdException;
};

// ---- Events (the sender is the client)

using TIdHTTPOnRedirectEvent = std::function<void(TObject* Sender, std::string& dest, int& NumRedirect,
                                                  bool& Handled, std::string& VMethod)>;
using TIdOnSelectAuthorization = std::function<void(
    TObject* Sender, TIdAuthenticationClass& AuthenticationClass, TIdHeaderList* AuthInfo)>;
using TIdOnAuthorization =
    std::function<void(TObject* Sender, TIdAuthentication* Authentication, bool& Handled)>;
using TIdHTTPOnHeadersAvailableEvent =
    std::function<void(TObject* Sender, TIdHeaderList* AHeaders, bool& VContinue)>;
using TIdHTTPChunkReceivedEvent = std::function<void(TObject* Sender, TIdBytes& Chunk)>;

// ---- Request and response

class TIdHTTPRequest : public TIdRequestHeaderInfo {
 public:
  explicit TIdHTTPRequest(TIdCustomHTTP* AHTTP);

  TIdCustomHTTP* GetHTTP() const { return FHTTP; }
  // First the URL given by the caller, then the request target written on
  // the request line.
  const std::string& GetURL() const { return FURL; }
  void SetURL(const std::string& AValue) { FURL = AValue; }
  const std::string& GetMethod() const { return FMethod; }
  void SetMethod(const std::string& AValue) { FMethod = AValue; }
  // The body to send; not owned.
  TStream* GetSource() const { return FSourceStream; }
  void SetSource(TStream* AValue) { FSourceStream = AValue; }
  TIdHTTPConnectionType GetUseProxy() const { return FUseProxy; }
  void SetUseProxy(TIdHTTPConnectionType AValue) { FUseProxy = AValue; }
  TIdIPVersion GetIPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
  // Host, ":" and port of the last target.
  const std::string& GetDestination() const { return FDestination; }
  void SetDestination(const std::string& AValue) { FDestination = AValue; }

  // The request headers as SetHeaders writes them, but with no credentials
  // of any kind: for a target that they do not belong to.
  void SetHeadersWithoutCredentials();

 protected:
  TIdCustomHTTP* FHTTP;
  std::string FURL;
  std::string FMethod;
  TStream* FSourceStream = nullptr;
  TIdHTTPConnectionType FUseProxy = ctNormal;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::string FDestination;
};

class TIdHTTPResponse : public TIdResponseHeaderInfo {
 public:
  explicit TIdHTTPResponse(TIdCustomHTTP* AHTTP);
  ~TIdHTTPResponse() override;

  // Clears the headers, the status line and the meta headers.
  void Clear() override;

  TIdCustomHTTP* GetHTTP() const { return FHTTP; }
  // Parsed from the status line on first use; -1 while there is none or it
  // holds no number.
  int GetResponseCode();
  void SetResponseCode(int AValue) { FResponseCode = AValue; }
  // The status line as read.
  const std::string& GetResponseText() const { return FResponseText; }
  void SetResponseText(const std::string& AValue);
  // The keep-alive verdict, computed on every read.
  bool GetKeepAlive();
  void SetKeepAlive(bool AValue) { FKeepAlive = AValue; }
  // Where the body goes; none drops it. Not owned.
  TStream* GetContentStream() const { return FContentStream; }
  void SetContentStream(TStream* AValue) { FContentStream = AValue; }
  TIdHTTPProtocolVersion GetResponseVersion() const { return FResponseVersion; }
  void SetResponseVersion(TIdHTTPProtocolVersion AValue) { FResponseVersion = AValue; }
  TIdMetaHTTPEquiv* GetMetaHTTPEquiv() const { return FMetaHTTPEquiv; }

  // Takes the header lines of the HTML body's meta tags into RawHeaders
  // and a charset named there into CharSet.
  void ProcessMetaHTTPEquiv();

 protected:
  TIdCustomHTTP* FHTTP;
  int FResponseCode = -1;
  std::string FResponseText;
  bool FKeepAlive = false;
  TStream* FContentStream = nullptr;
  TIdHTTPProtocolVersion FResponseVersion = pv1_0;
  TIdMetaHTTPEquiv* FMetaHTTPEquiv;

 private:
  friend class TIdHTTPProtocol;
  // The request this reply answers (its protocol's).
  TIdHTTPRequest* FRequest = nullptr;
};

// One request with its reply. The client makes its own through
// CreateProtocol, and a second one for a proxy tunnel.
class TIdHTTPProtocol : public TObject {
 public:
  explicit TIdHTTPProtocol(TIdCustomHTTP* AConnection);
  ~TIdHTTPProtocol() override;

  TIdCustomHTTP* GetHTTP() const { return FHTTP; }
  TIdHTTPRequest* GetRequest() const { return FRequest; }
  TIdHTTPResponse* GetResponse() const { return FResponse; }

  // Writes the request head in one send; AURI (none for a tunnel) selects
  // the cookies to send.
  void BuildAndSendRequest(TIdURI* AURI);
  // Reads the header block after the status line (at most AMaxHeaderCount
  // lines when that is positive).
  void RetrieveHeaders(int AMaxHeaderCount);
  // The verdict on the reply just read; codes in AIgnoreReplies do not
  // raise.
  TIdHTTPWhatsNext ProcessResponse(const TIdHTTPIgnoreReplies& AIgnoreReplies);

 protected:
  // For derived protocols with derived request and response classes; the
  // protocol takes ownership of both.
  TIdHTTPProtocol(TIdCustomHTTP* AConnection, TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);

  // Decides whether a non-success reply raises, and where its body goes.
  void CheckException(int AResponseCode, const TIdHTTPIgnoreReplies& AIgnoreReplies);
  // Reads the body and drops it.
  void DiscardContent();

  TIdCustomHTTP* FHTTP;
  TIdHTTPRequest* FRequest;
  TIdHTTPResponse* FResponse;

 private:
  friend class TIdCustomHTTP;
  // The three steps of BuildAndSendRequest. The request's values are
  // checked before the header list gets them (it would cut a value at a
  // CR LF into lines of their own); then the credentials, the proxy's and
  // the cookies are placed; then the head is checked once more as it will
  // go out, and written in one send. AToProxy: the request is one the proxy
  // reads, which alone may carry the proxy's credentials.
  void CheckRequestHeaders();
  void PlaceCredentials(TIdURI* AURI, bool ACredentials, bool AToProxy);
  void WriteRequestHead(bool ACredentials, bool AToProxy);
  // ReadResult that lets a peer's close end the body; any other failure
  // closes the connection and passes on.
  void ReadResultOrClose();
  TIdHTTPWhatsNext HandleRedirect(int AResponseCode, const TIdHTTPIgnoreReplies& AIgnoreReplies);
};

// ---- The client

class TIdCustomHTTP : public TIdTCPClientCustom {
 public:
  ~TIdCustomHTTP() override;

  // ---- Method operations. A string result is the body decoded by the
  // reply's charset into ADestEncoding (none: the default encoding).
  std::string Get(const std::string& AURL, const IIdTextEncodingPtr& ADestEncoding = nullptr);
  std::string Get(const std::string& AURL, const TIdHTTPIgnoreReplies& AIgnoreReplies,
                  const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Get(const std::string& AURL, TStream* AResponseContent);
  void Get(const std::string& AURL, TStream* AResponseContent, const TIdHTTPIgnoreReplies& AIgnoreReplies);
  void Head(const std::string& AURL);
  // POST is sent as HTTP/1.0 on a fresh connection unless hoKeepOrigProtocol.
  void Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
  std::string Post(const std::string& AURL, TStream* ASource,
                   const IIdTextEncodingPtr& ADestEncoding = nullptr);
  // The file, opened for reading with writes by others denied.
  void Post(const std::string& AURL, const std::string& ASourceFile, TStream* AResponseContent);
  std::string Post(const std::string& AURL, const std::string& ASourceFile,
                   const IIdTextEncodingPtr& ADestEncoding = nullptr);
  // Form fields, one name=value per line, sent as
  // application/x-www-form-urlencoded.
  void Post(const std::string& AURL, TStrings* ASource, TStream* AResponseContent,
            const IIdTextEncodingPtr& AByteEncoding = nullptr,
            const IIdTextEncodingPtr& ASrcEncoding = nullptr);
  std::string Post(const std::string& AURL, TStrings* ASource,
                   const IIdTextEncodingPtr& AByteEncoding = nullptr,
                   const IIdTextEncodingPtr& ASrcEncoding = nullptr,
                   const IIdTextEncodingPtr& ADestEncoding = nullptr);
  // A multipart form; Request.ContentType becomes the form's own content
  // type (with its boundary) first.
  void Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource, TStream* AResponseContent);
  std::string Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource,
                   const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
  std::string Put(const std::string& AURL, TStream* ASource,
                  const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Delete(const std::string& AURL, TStream* AResponseContent);
  std::string Delete(const std::string& AURL, const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Options(const std::string& AURL, TStream* AResponseContent);
  std::string Options(const std::string& AURL, const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Trace(const std::string& AURL, TStream* AResponseContent);
  std::string Trace(const std::string& AURL, const IIdTextEncodingPtr& ADestEncoding = nullptr);
  void Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
  std::string Patch(const std::string& AURL, TStream* ASource,
                    const IIdTextEncodingPtr& ADestEncoding = nullptr);

  // The form encoding of one name or value: a space becomes "+", letters,
  // digits and "*-._" stay, every other character is percent-encoded in
  // AByteEncoding (default UTF-8), or written "&#code;" when that encoding
  // cannot hold it.
  static std::string WWWFormUrlEncode(const std::string& ASrc,
                                      const IIdTextEncodingPtr& AByteEncoding = nullptr,
                                      const IIdTextEncodingPtr& ASrcEncoding = nullptr);

  // ---- Settings
  int GetAuthRetries() const { return FAuthRetries; }
  int GetAuthProxyRetries() const { return FAuthProxyRetries; }
  // An implicit manager (made by the client for itself) is freed when
  // another is assigned.
  TIdCookieManager* GetCookieManager() const { return FCookieManager; }
  void SetCookieManager(TIdCookieManager* ACookieManager);
  TIdZLibCompressorBase* GetCompressor() const { return FCompressor; }
  void SetCompressor(TIdZLibCompressorBase* ACompressor);
  int GetMaxAuthRetries() const { return FMaxAuthRetries; }
  void SetMaxAuthRetries(int AValue) { FMaxAuthRetries = AValue; }
  // More header lines than this in one reply raise; 0 or less: no limit.
  int GetMaxHeaderLines() const { return FMaxHeaderLines; }
  void SetMaxHeaderLines(int AValue) { FMaxHeaderLines = AValue; }
  // More interim (1xx) replies than this before the final one raise; 0 or
  // less: no limit.
  int GetMaxInterimReplies() const { return FMaxInterimReplies; }
  void SetMaxInterimReplies(int AValue) { FMaxInterimReplies = AValue; }
  // The most bytes a reply's body may bring, as received and as stored once
  // decoded; a larger body raises EIdHTTPBodyTooLarge before the bytes past
  // the limit are read (a Content-Length above it before any). 0 or less:
  // no limit, the default.
  std::int64_t GetMaxBodySize() const { return FMaxBodySize; }
  void SetMaxBodySize(std::int64_t AValue) { FMaxBodySize = AValue; }
  bool GetAllowCookies() const { return FAllowCookies; }
  void SetAllowCookies(bool AValue) { FAllowCookies = AValue; }
  TIdAuthenticationManager* GetAuthenticationManager() const { return FAuthenticationManager; }
  void SetAuthenticationManager(TIdAuthenticationManager* AValue);
  TIdHTTPProtocolVersion GetProtocolVersion() const { return FProtocolVersion; }
  void SetProtocolVersion(TIdHTTPProtocolVersion AValue) { FProtocolVersion = AValue; }
  int GetRedirectCount() const { return FRedirectCount; }
  int GetRedirectMaximum() const { return FRedirectMax; }
  void SetRedirectMaximum(int AValue) { FRedirectMax = AValue; }
  bool GetHandleRedirects() const { return FHandleRedirects; }
  void SetHandleRedirects(bool AValue) { FHandleRedirects = AValue; }
  TIdHTTPOptions GetHTTPOptions() const { return FOptions; }
  void SetHTTPOptions(TIdHTTPOptions AValue) { FOptions = AValue; }
  // The current target, carried from one request to the next.
  TIdURI* GetURL() const { return FURI; }
  TIdProxyConnectionInfo* GetProxyParams() const { return FProxyParameters; }
  void SetProxyParams(TIdProxyConnectionInfo* AValue);
  TIdHTTPRequest* GetRequest() const;
  // Copies all request headers of AValue.
  void SetRequest(TIdHTTPRequest* AValue);
  TIdHTTPResponse* GetResponse() const;
  int GetResponseCode() const;
  std::string GetResponseText() const;
  TIdMetaHTTPEquiv* GetMetaHTTPEquiv() const;

  // ---- Events
  TIdHTTPOnHeadersAvailableEvent OnHeadersAvailable;
  TIdHTTPOnRedirectEvent OnRedirect;
  TIdOnSelectAuthorization OnSelectAuthorization;
  TIdOnSelectAuthorization OnSelectProxyAuthorization;
  TIdOnAuthorization OnAuthorization;
  TIdOnAuthorization OnProxyAuthorization;
  TIdHTTPChunkReceivedEvent OnChunkReceived;

  // ---- Virtual operations, in slot order
  // The one engine under every method operation.
  virtual void DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                         TStream* AResponseContent, const TIdHTTPIgnoreReplies& AIgnoreReplies);
  virtual TIdHTTPProtocol* CreateProtocol();
  // Whether the request can be repeated with credentials for the server.
  virtual bool DoOnAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  // The same for the proxy.
  virtual bool DoOnProxyAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  // Whether to follow the redirect to VLocation (the method may change).
  virtual bool DoOnRedirect(std::string& VLocation, std::string& VMethod, int ARedirectCount);

  void InitComponent() override;
  void BeforeDestruction() override;

  // ---- The steps of DoRequest, for derived clients
  // Brings URL up to date from ARequest's URL and fills in the target, host
  // and length.
  void PrepareRequest(TIdHTTPRequest* ARequest);
  void ConnectToHost(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  TIdHTTPConnectionType SetHostAndPort();
  void CheckAndConnect(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  // One line of the reply.
  std::string InternalReadLn();
  // Reads the body in the mode the headers give.
  void ReadResult(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  void ProcessCookies(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  void SetCookies(TIdURI* AURL, TIdHTTPRequest* ARequest);

  // Whether Authorization and the request's credentials may go to the
  // current target.
  bool CredentialsAllowed() const { return !FCredentialsWithheld; }

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  void DoOnDisconnected() override;

  bool FAllowCookies = true;
  int FAuthRetries = 0;
  int FAuthProxyRetries = 0;
  TIdCookieManager* FCookieManager = nullptr;
  TIdZLibCompressorBase* FCompressor = nullptr;
  bool FImplicitCookieManager = false;
  int FMaxAuthRetries = Id_TIdHTTP_MaxAuthRetries;
  int FMaxHeaderLines = Id_TIdHTTP_MaxHeaderLines;
  int FMaxInterimReplies = Id_TIdHTTP_MaxInterimReplies;
  std::int64_t FMaxBodySize = 0;
  TIdAuthenticationManager* FAuthenticationManager = nullptr;
  TIdHTTPProtocolVersion FProtocolVersion = pv1_1;
  int FRedirectCount = 0;
  int FRedirectMax = Id_TIdHTTP_RedirectMax;
  bool FHandleRedirects = Id_TIdHTTP_HandleRedirects;
  TIdHTTPOptions FOptions = Id_TIdHTTP_HTTPOptions;
  TIdURI* FURI = nullptr;
  TIdHTTPProtocol* FHTTPProto = nullptr;
  TIdProxyConnectionInfo* FProxyParameters = nullptr;

 private:
  friend class TIdHTTPProtocol;
  friend class TIdHTTPResponse;

  // Body readers of ReadResult.
  void ReadChunked(TIdHTTPResponse* AResponse, TStream* ATarget);
  std::int64_t ChunkSize();
  void ReadMIME(TIdHTTPResponse* AResponse, TStream* ATarget);
  // Sets up and runs a CONNECT tunnel to ADestination through the proxy.
  void MakeTunnel(TIdHTTPRequest* ARequest, const std::string& ADestination);
  // The scheme of the first challenge line whose scheme is registered and,
  // when ASkip holds schemes that gave up, not among them.
  TIdAuthenticationClass FindChallengeClass(TIdHeaderList* AChallenges, const std::vector<std::string>& ASkip,
                                            std::string& VScheme);
  // Shared by the server and proxy branches of authentication.
  bool DoAuthorization(bool AProxy, TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  // The connection's bytes can no longer be trusted to start a reply.
  void DropConnection();
  std::string PostForm(const std::string& AURL, TStrings* ASource, TStream* AResponseContent,
                       const IIdTextEncodingPtr& AByteEncoding, const IIdTextEncodingPtr& ASrcEncoding,
                       bool AAsString, const IIdTextEncodingPtr& ADestEncoding);
  // Runs ACall with the POST protocol-version rule applied.
  template <class F>
  void WithPostRule(F ACall);
  // Runs a stream operation into a memory stream and decodes its bytes.
  template <class F>
  std::string AsString(const IIdTextEncodingPtr& ADestEncoding, F ACall);
  // The status line and header block of one reply, interim ones skipped.
  void ReadReplyHead(TIdHTTPProtocol* AProtocol, bool AProcessCookies);
  // ConnectToHost, then a wait for the first byte of the reply. A kept-alive
  // connection that the server closed just before it meets the close here;
  // a request that may be repeated goes once more on a new connection.
  void SendRequest(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  // Whether ARequest may go again after its connection was lost before any
  // byte of the reply: an idempotent method, and a body that can be rewound.
  bool CanResend(TIdHTTPRequest* ARequest) const;
  // Body of a known length; a close before its end raises.
  void ReadKnownLength(TStream* ATarget, std::int64_t ALength);
  // The body of ReadResult's reply once it is to be read, into the
  // response's content stream (capped by MaxBodySize).
  void ReadBody(TIdHTTPResponse* AResponse, bool AChunked, bool AMultipart);
  // Body that ends with the connection; with MaxBodySize set, at most one
  // byte beyond the limit is asked for, and that byte refuses the body.
  void ReadToClose(TStream* ATarget);
  // Raises EIdHTTPBodyTooLarge.
  [[noreturn]] void RaiseBodyTooLarge() const;
  // Whether bytes are buffered, or arrive within ATimeout ms.
  bool DataPending(int ATimeout);

  // Where Request's credentials may be sent: the origin of the URL the
  // caller asked for ("scheme://host:port").
  std::string FCredentialsOrigin;
  // Request's user name and password came from a URL's user information.
  bool FURLCredentials = false;
  // The current target is another origin than FCredentialsOrigin.
  bool FCredentialsWithheld = false;
  // What PrepareRequest is preparing: the caller's URL, a redirect's
  // location, or the same target again with credentials.
  enum TPrepareKind { pkCall, pkRedirect, pkRepeat } FPrepareKind = pkCall;
  // The absolute URL of the current target, for a repeat after a challenge.
  std::string FLegURL;
  // The last reply was read to its end (or its body is left for the caller
  // on purpose), so the connection can carry the next request.
  bool FReplyComplete = true;
  // CheckAndConnect opened the connection that carries the current request.
  bool FFreshConnection = false;
};

// The published client.
class TIdHTTP : public TIdCustomHTTP {};

// The media type is HTML ("text/html", "text/html-sandboxed",
// "application/xhtml+xml").
bool IsContentTypeHtml(TIdEntityHeaderInfo* AInfo);
// The media type is XML ("application/xml" and its DTD and external entity
// forms, or a non-text type whose subtype ends in "+xml").
bool IsContentTypeAppXml(TIdEntityHeaderInfo* AInfo);
// The encoding named by an XML document's byte order mark or declaration;
// "UTF-8" when there is none. The stream's position is restored (after a
// byte order mark).
std::string DetectXmlCharset(TStream* AStream);
