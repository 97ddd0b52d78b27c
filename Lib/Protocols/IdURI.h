// A URL split into its parts and put together again, and the percent-encoding
// of paths and query parameters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "IdException.h"
#include "IdGlobal.h"
#include "IdStack.h"
#include "Sets.h"
#include "SysUtils.h"

class EIdURIException : public EIdException {
 public:
  using EIdException::EIdException;
};

// Malformed UTF-16 text met while encoding.
class EIdUTF16Exception : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdUTF16IndexOutOfRange : public EIdUTF16Exception {
 public:
  using EIdUTF16Exception::EIdUTF16Exception;
};
class EIdUTF16InvalidHighSurrogate : public EIdUTF16Exception {
 public:
  using EIdUTF16Exception::EIdUTF16Exception;
};
class EIdUTF16InvalidLowSurrogate : public EIdUTF16Exception {
 public:
  using EIdUTF16Exception::EIdUTF16Exception;
};
class EIdUTF16MissingLowSurrogate : public EIdUTF16Exception {
 public:
  using EIdUTF16Exception::EIdUTF16Exception;
};

// The optional parts of a rebuilt URL.
enum TIdURIOptionalField { ofAuthInfo = 0, ofBookmark = 1 };

using TIdURIOptionalFields = TSet<TIdURIOptionalField>;

class TIdURI : public TObject {
 public:
  // A non-empty AURI is parsed at once.
  explicit TIdURI(const std::string& AURI = std::string());

  // The URL without user information and bookmark. Reading also stores the
  // full form, with both, as the URI text.
  std::string GetURI();
  // Splits AValue into the parts; every part is replaced.
  void SetURI(const std::string& AValue);

  // Rebuilds the URL; raises EIdURIException without a protocol or a host.
  std::string GetFullURI(TIdURIOptionalFields AOptionalFields = TIdURIOptionalFields{ofAuthInfo,
                                                                                     ofBookmark}) const;
  // Path, document and "?" with the parameters: the request target.
  std::string GetPathAndParams() const;

  // Turns backslashes into slashes in the path part of a URL.
  static void NormalizePath(std::string& APath);
  // Percent-encodes the path, document and parameters of a URL.
  static std::string URLEncode(const std::string& ASrc, IIdTextEncodingPtr AByteEncoding = nullptr,
                               IIdTextEncodingPtr ASrcEncoding = nullptr);
  static std::string PathEncode(const std::string& ASrc, IIdTextEncodingPtr AByteEncoding = nullptr,
                                IIdTextEncodingPtr ASrcEncoding = nullptr);
  static std::string ParamsEncode(const std::string& ASrc, IIdTextEncodingPtr AByteEncoding = nullptr,
                                  IIdTextEncodingPtr ASrcEncoding = nullptr);
  // Decodes "%XX" and "%uXXXX" escapes; malformed escapes are dropped. The
  // result carries the code page of ADestEncoding.
  static TIdByteString URLDecode(const std::string& ASrc, IIdTextEncodingPtr AByteEncoding = nullptr,
                                 IIdTextEncodingPtr ADestEncoding = nullptr);

  const std::string& GetDocument() const { return FDocument; }
  void SetDocument(const std::string& AValue) { FDocument = AValue; }
  const std::string& GetProtocol() const { return FProtocol; }
  void SetProtocol(const std::string& AValue) { FProtocol = AValue; }
  const std::string& GetPort() const { return FPort; }
  void SetPort(const std::string& AValue) { FPort = AValue; }
  const std::string& GetPath() const { return FPath; }
  void SetPath(const std::string& AValue) { FPath = AValue; }
  const std::string& GetHost() const { return FHost; }
  void SetHost(const std::string& AValue) { FHost = AValue; }
  const std::string& GetBookmark() const { return FBookmark; }
  void SetBookmark(const std::string& AValue) { FBookmark = AValue; }
  const std::string& GetUsername() const { return FUsername; }
  void SetUsername(const std::string& AValue) { FUsername = AValue; }
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  const std::string& GetParams() const { return FParams; }
  void SetParams(const std::string& AValue) { FParams = AValue; }
  TIdIPVersion GetIPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }

 private:
  std::string FDocument;
  std::string FProtocol;
  std::string FURI;
  std::string FPort;
  std::string FPath;
  std::string FHost;
  std::string FBookmark;
  std::string FUsername;
  std::string FPassword;
  std::string FParams;
  TIdIPVersion FIPVersion = Id_IPv4;
};

namespace detail {

// RFC 3986 5.2.4: APath with its "." and ".." segments applied ("/a/b/../c"
// gives "/a/c").
std::string RemoveDotSegments(std::string_view APath);

// RFC 3986 3.1: the scheme AReference begins with (a letter, then letters,
// digits, "+", "-" or ".", then ":"), such as "g" of "g:h" or "mailto" of
// "mailto:x"; empty for a relative reference.
std::string ReferenceScheme(std::string_view AReference);

// Takes VTarget (the previous target) to the path, document and parameters
// of AReference, parsed as ARef, by RFC 3986 5.2.2. A reference with a host
// or a path from the root brings its own; one of only a query keeps path
// and document; one of only a fragment, or none at all, keeps the query
// too; a relative path is merged with the previous path and its dot
// segments are removed. Host, port and scheme are the caller's to set.
void ResolvePathAndParams(TIdURI& VTarget, const TIdURI& ARef, std::string_view AReference);

}  // namespace detail

// UTF-16 code units, indexed from 0. A surrogate pair counts as one
// character of length 2; malformed pairs raise the EIdUTF16 exceptions.
int CalcUTF16CharLength(const std::u16string& AChars, int AIndex);
std::uint32_t GetUTF16Codepoint(const std::u16string& AChars, int AIndex);
bool WideCharIsInSet(const std::u16string& ASet, char16_t AChar);
