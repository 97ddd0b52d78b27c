// Typed HTTP headers. Each model keeps the header block as sent or received
// (RawHeaders) and extra lines the caller wants sent (CustomHeaders);
// SetHeaders writes the properties into RawHeaders in a fixed order,
// ProcessHeaders reads them back out.
//
// Construction ends with Clear. A C++ constructor only reaches its own
// class's override, so every class here calls its own Clear at the end of
// its constructor; a class that derives from these models and overrides
// Clear does the same. Clear is idempotent, so the repeated calls leave
// exactly the state of one Clear after construction.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Classes.h"
#include "DateTime.h"
#include "IdAuthentication.h"
#include "IdHeaderList.h"
#include "Streams.h"

// The User-Agent of a new request model.
extern std::string GIdDefaultUserAgent;

// Whether SetHeaders writes a header of the table, ProcessHeaders reads it,
// or both.
enum TIdHeaderUse { huReadWrite, huRead, huWrite };

// One row of a model's header table, in the order SetHeaders writes them: a
// header whose value is a field's text as it is names that field (Text);
// one of a form of its own (dates, lengths, ranges, credentials) names the
// writer that puts it at the row's place, and ProcessHeaders parses it
// itself. The HTTP client checks the Text rows it sends for line breaks.
template <class T>
struct TIdHeaderField {
  const char* Name;
  std::string T::*Text = nullptr;
  void (T::*Write)(TIdHeaderList*) = nullptr;
  TIdHeaderUse Use = huReadWrite;
};

// Headers that describe a message body, common to requests and responses.
class TIdEntityHeaderInfo : public TPersistent {
 public:
  explicit TIdEntityHeaderInfo(TPersistent* AOwner);
  ~TIdEntityHeaderInfo() override;

  // Reads the properties from RawHeaders; never raises for missing or
  // malformed values.
  virtual void ProcessHeaders();
  // Empties RawHeaders and writes the properties that are set, then the
  // custom headers.
  virtual void SetHeaders();
  virtual void Clear();

  TPersistent* GetOwner() const { return FOwner; }
  // The entity headers, as SetHeaders writes them.
  static std::span<const TIdHeaderField<TIdEntityHeaderInfo>> HeaderFields();

  const std::string& GetCacheControl() const { return FCacheControl; }
  void SetCacheControl(const std::string& AValue) { FCacheControl = AValue; }
  TIdHeaderList* GetRawHeaders() const { return FRawHeaders; }
  const std::string& GetCharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  const std::string& GetConnection() const { return FConnection; }
  void SetConnection(const std::string& AValue) { FConnection = AValue; }
  const std::string& GetContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const std::string& AValue) { FContentDisposition = AValue; }
  const std::string& GetContentEncoding() const { return FContentEncoding; }
  void SetContentEncoding(const std::string& AValue) { FContentEncoding = AValue; }
  const std::string& GetContentLanguage() const { return FContentLanguage; }
  void SetContentLanguage(const std::string& AValue) { FContentLanguage = AValue; }
  // -1: not set.
  std::int64_t GetContentLength() const { return FContentLength; }
  // Also sets HasContentLength (true from 0 on).
  void SetContentLength(std::int64_t AValue);
  std::int64_t GetContentRangeEnd() const { return FContentRangeEnd; }
  void SetContentRangeEnd(std::int64_t AValue) { FContentRangeEnd = AValue; }
  std::int64_t GetContentRangeStart() const { return FContentRangeStart; }
  void SetContentRangeStart(std::int64_t AValue) { FContentRangeStart = AValue; }
  std::int64_t GetContentRangeInstanceLength() const { return FContentRangeInstanceLength; }
  void SetContentRangeInstanceLength(std::int64_t AValue) { FContentRangeInstanceLength = AValue; }
  const std::string& GetContentRangeUnits() const { return FContentRangeUnits; }
  void SetContentRangeUnits(const std::string& AValue) { FContentRangeUnits = AValue; }
  // The media type without its charset parameter.
  const std::string& GetContentType() const { return FContentType; }
  // Splits a charset parameter off into CharSet; a text type without one
  // gets the charset HTTP/1.1 implies for it.
  void SetContentType(const std::string& AValue);
  const std::string& GetContentVersion() const { return FContentVersion; }
  void SetContentVersion(const std::string& AValue) { FContentVersion = AValue; }
  TIdHeaderList* GetCustomHeaders() const { return FCustomHeaders; }
  // Copies the lines of AValue.
  void SetCustomHeaders(const TIdHeaderList* AValue);
  // Local time; 0: not set.
  TDateTime GetDate() const { return FDate; }
  void SetDate(TDateTime AValue) { FDate = AValue; }
  TDateTime GetExpires() const { return FExpires; }
  void SetExpires(TDateTime AValue) { FExpires = AValue; }
  const std::string& GetETag() const { return FETag; }
  void SetETag(const std::string& AValue) { FETag = AValue; }
  // "Last-Modified" of a response, "If-Modified-Since" of a request.
  TDateTime GetLastModified() const { return FLastModified; }
  void SetLastModified(TDateTime AValue) { FLastModified = AValue; }
  const std::string& GetPragma() const { return FPragma; }
  void SetPragma(const std::string& AValue) { FPragma = AValue; }
  bool GetHasContentLength() const { return FHasContentLength; }
  const std::string& GetTransferEncoding() const { return FTransferEncoding; }
  void SetTransferEncoding(const std::string& AValue) { FTransferEncoding = AValue; }

  bool GetHasContentRange() const { return FContentRangeEnd >= 0; }
  bool GetHasContentRangeInstance() const { return FContentRangeInstanceLength >= 0; }

 protected:
  // Into another entity model: every entity field and both lists' lines.
  void AssignTo(TPersistent* ADest) override;

  // The writers of the table's headers of their own form.
  void WriteContentType(TIdHeaderList* AHeaders);
  void WriteContentLength(TIdHeaderList* AHeaders);
  void WriteContentRange(TIdHeaderList* AHeaders);
  void WriteDate(TIdHeaderList* AHeaders);
  void WriteExpires(TIdHeaderList* AHeaders);

  TPersistent* FOwner;
  std::string FCacheControl;
  TIdHeaderList* FRawHeaders;
  std::string FCharSet;
  std::string FConnection;
  std::string FContentDisposition;
  std::string FContentEncoding;
  std::string FContentLanguage;
  std::int64_t FContentLength = -1;
  std::int64_t FContentRangeEnd = -1;
  std::int64_t FContentRangeStart = -1;
  std::int64_t FContentRangeInstanceLength = -1;
  std::string FContentRangeUnits;
  std::string FContentType;
  std::string FContentVersion;
  TIdHeaderList* FCustomHeaders;
  TDateTime FDate = 0;
  TDateTime FExpires = 0;
  std::string FETag;
  TDateTime FLastModified = 0;
  std::string FPragma;
  bool FHasContentLength = false;
  std::string FTransferEncoding;
};

// One range of a Range header: StartPos-EndPos, StartPos- or -SuffixLength.
class TIdEntityRange : public TCollectionItem {
 public:
  void Assign(TPersistent* ASource) override;

  std::int64_t GetStartPos() const { return FStartPos; }
  void SetStartPos(std::int64_t AValue) { FStartPos = AValue; }
  std::int64_t GetEndPos() const { return FEndPos; }
  void SetEndPos(std::int64_t AValue) { FEndPos = AValue; }
  std::int64_t GetSuffixLength() const { return FSuffixLength; }
  void SetSuffixLength(std::int64_t AValue) { FSuffixLength = AValue; }

  // Empty when nothing is set.
  std::string GetText() const;
  void SetText(const std::string& AValue);

 private:
  std::int64_t FStartPos = -1;
  std::int64_t FEndPos = -1;
  std::int64_t FSuffixLength = -1;
};

// The ranges of a request's Range header.
class TIdEntityRanges : public TOwnedCollection {
 public:
  explicit TIdEntityRanges(TPersistent* AOwner);

  TIdEntityRange* Add() { return static_cast<TIdEntityRange*>(TOwnedCollection::Add()); }
  TIdEntityRange* GetRange(int AIndex) const { return static_cast<TIdEntityRange*>(GetItem(AIndex)); }
  TIdEntityRange* Ranges(int AIndex) const { return GetRange(AIndex); }

  // Units and ranges of another range collection.
  void Assign(TPersistent* ASource) override;

  const std::string& GetUnits() const { return FUnits; }
  // Trimmed; "bytes" for an empty or blank value.
  void SetUnits(const std::string& AValue);
  // "bytes=0-99,200-,-50"; empty when no range has a text.
  std::string GetText() const;
  void SetText(const std::string& AValue);

 private:
  std::string FUnits = "bytes";
};

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
 public:
  explicit TIdRequestHeaderInfo(TPersistent* AOwner);
  ~TIdRequestHeaderInfo() override;

  void ProcessHeaders() override;
  // The request headers after the entity's, as SetHeaders writes them.
  static std::span<const TIdHeaderField<TIdRequestHeaderInfo>> HeaderFields();
  // The entity headers and custom headers, then the request headers, so a
  // custom line of the same name is replaced in place.
  void SetHeaders() override;
  void Clear() override;

  const std::string& GetAccept() const { return FAccept; }
  void SetAccept(const std::string& AValue) { FAccept = AValue; }
  const std::string& GetAcceptCharset() const { return FAcceptCharset; }
  void SetAcceptCharset(const std::string& AValue) { FAcceptCharset = AValue; }
  const std::string& GetAcceptEncoding() const { return FAcceptEncoding; }
  void SetAcceptEncoding(const std::string& AValue) { FAcceptEncoding = AValue; }
  const std::string& GetAcceptLanguage() const { return FAcceptLanguage; }
  void SetAcceptLanguage(const std::string& AValue) { FAcceptLanguage = AValue; }
  // Kept for the client; the model does not write it.
  const std::string& GetExpect() const { return FExpect; }
  void SetExpect(const std::string& AValue) { FExpect = AValue; }
  const std::string& GetFrom() const { return FFrom; }
  void SetFrom(const std::string& AValue) { FFrom = AValue; }
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  const std::string& GetReferer() const { return FReferer; }
  void SetReferer(const std::string& AValue) { FReferer = AValue; }
  const std::string& GetUserAgent() const { return FUserAgent; }
  void SetUserAgent(const std::string& AValue) { FUserAgent = AValue; }
  const std::string& GetUsername() const { return FUsername; }
  void SetUsername(const std::string& AValue) { FUsername = AValue; }
  const std::string& GetHost() const { return FHost; }
  void SetHost(const std::string& AValue) { FHost = AValue; }
  const std::string& GetProxyConnection() const { return FProxyConnection; }
  void SetProxyConnection(const std::string& AValue) { FProxyConnection = AValue; }
  TIdEntityRanges* GetRanges() const { return FRanges; }
  // Copies the units and ranges of AValue.
  void SetRanges(TIdEntityRanges* AValue);
  std::string GetRange() const { return FRanges->GetText(); }
  void SetRange(const std::string& AValue) { FRanges->SetText(AValue); }
  bool GetBasicAuthentication() const { return FBasicAuthentication; }
  void SetBasicAuthentication(bool AValue) { FBasicAuthentication = AValue; }
  TIdAuthentication* GetAuthentication() const { return FAuthentication; }
  // Takes ownership of AValue and frees the object held before.
  void SetAuthentication(TIdAuthentication* AValue);
  const std::string& GetMethodOverride() const { return FMethodOverride; }
  void SetMethodOverride(const std::string& AValue) { FMethodOverride = AValue; }

 protected:
  // Into another request model the request fields first (not Host,
  // ProxyConnection or Authentication), then the entity copy.
  void AssignTo(TPersistent* ADest) override;

  void WriteRange(TIdHeaderList* AHeaders);
  void WriteIfModifiedSince(TIdHeaderList* AHeaders);
  void WriteAuthorization(TIdHeaderList* AHeaders);

  std::string FAccept;
  std::string FAcceptCharset;
  std::string FAcceptEncoding;
  std::string FAcceptLanguage;
  std::string FExpect;
  std::string FFrom;
  std::string FPassword;
  std::string FReferer;
  std::string FUserAgent;
  std::string FUsername;
  std::string FHost;
  std::string FProxyConnection;
  TIdEntityRanges* FRanges;
  bool FBasicAuthentication = false;
  TIdAuthentication* FAuthentication = nullptr;
  std::string FMethodOverride;
};

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
 public:
  explicit TIdResponseHeaderInfo(TPersistent* AOwner);
  ~TIdResponseHeaderInfo() override;

  void ProcessHeaders() override;
  // The response headers after the entity's.
  static std::span<const TIdHeaderField<TIdResponseHeaderInfo>> HeaderFields();
  void SetHeaders() override;
  void Clear() override;

  const std::string& GetAcceptPatch() const { return FAcceptPatch; }
  void SetAcceptPatch(const std::string& AValue) { FAcceptPatch = AValue; }
  const std::string& GetAcceptRanges() const { return FAcceptRanges; }
  void SetAcceptRanges(const std::string& AValue) { FAcceptRanges = AValue; }
  const std::string& GetLocation() const { return FLocation; }
  void SetLocation(const std::string& AValue) { FLocation = AValue; }
  const std::string& GetServer() const { return FServer; }
  void SetServer(const std::string& AValue) { FServer = AValue; }
  const std::string& GetProxyConnection() const { return FProxyConnection; }
  void SetProxyConnection(const std::string& AValue) { FProxyConnection = AValue; }
  // The challenges of every Proxy-Authenticate / WWW-Authenticate line, in
  // order, one challenge per line (a header line holding several is split,
  // SplitAuthChallenges).
  TIdHeaderList* GetProxyAuthenticate() const { return FProxyAuthenticate; }
  void SetProxyAuthenticate(const TIdHeaderList* AValue);
  TIdHeaderList* GetWWWAuthenticate() const { return FWWWAuthenticate; }
  void SetWWWAuthenticate(const TIdHeaderList* AValue);

 protected:
  void WriteLastModified(TIdHeaderList* AHeaders);

  std::string FAcceptPatch;
  std::string FAcceptRanges;
  std::string FLocation;
  std::string FServer;
  std::string FProxyConnection;
  TIdHeaderList* FProxyAuthenticate;
  TIdHeaderList* FWWWAuthenticate;
};

// Headers carried by the meta http-equiv tags of an HTML document.
class TIdMetaHTTPEquiv : public TIdEntityHeaderInfo {
 public:
  using TIdEntityHeaderInfo::TIdEntityHeaderInfo;

  // Adds the document's meta header lines to RawHeaders and processes them
  // when there were any; a charset named in the document becomes CharSet.
  void ProcessMetaHTTPEquiv(TStream* AStream);
};

// The settings of an HTTP proxy and its Proxy-Authorization header.
class TIdProxyConnectionInfo : public TPersistent {
 public:
  TIdProxyConnectionInfo();
  ~TIdProxyConnectionInfo() override;

  // Empties server, user name and password and sets the port to 0.
  void Clear();
  // Writes "Proxy-Authorization" into AHeaders when there is a value.
  void SetHeaders(TIdHeaderList* AHeaders);

  TIdAuthentication* GetAuthentication() const { return FAuthentication; }
  // Takes ownership of AValue and frees the object held before.
  void SetAuthentication(TIdAuthentication* AValue);
  const std::string& GetProxyPassword() const { return FProxyPassword; }
  void SetProxyPassword(const std::string& AValue) { FProxyPassword = AValue; }
  std::int32_t GetProxyPort() const { return FProxyPort; }
  // A different port (or, below, server name) drops the kept
  // authentication: credentials built for one proxy go to no other.
  void SetProxyPort(std::int32_t AValue);
  const std::string& GetProxyServer() const { return FProxyServer; }
  void SetProxyServer(const std::string& AValue);
  const std::string& GetProxyUsername() const { return FProxyUsername; }
  void SetProxyUsername(const std::string& AValue) { FProxyUsername = AValue; }
  bool GetBasicAuthentication() const { return FBasicAuthentication; }
  void SetBasicAuthentication(bool AValue) { FBasicAuthentication = AValue; }

 protected:
  // Password, port, server, user name and BasicAuthentication.
  void AssignTo(TPersistent* ADest) override;

 private:
  TIdAuthentication* FAuthentication = nullptr;
  std::string FProxyPassword;
  std::int32_t FProxyPort = 0;
  std::string FProxyServer;
  std::string FProxyUsername;
  bool FBasicAuthentication = false;
};
