#include "IdURI.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "IdGlobalProtocols.h"
#include "IdResourceStringsProtocols.h"

namespace {

// Splits "?params#bookmark" off the end of VText. The fragment is cut first:
// a "?" inside it belongs to it and must not end up in the request target.
void SplitQueryAndFragment(std::string& VText, std::string& VParams, std::string& VBookmark) {
  std::string::size_type LPos = VText.find('#');
  if (LPos != std::string::npos) {
    VBookmark = VText.substr(LPos + 1);
    VText.erase(LPos);
  }
  LPos = VText.find('?');
  if (LPos != std::string::npos) {
    VParams = VText.substr(LPos + 1);
    VText.erase(LPos);
  }
}

// The 0-based position of the first "?" or "#", or the length: where the
// path part of a URL ends.
std::string::size_type PathPartEnd(const std::string& S) {
  std::string::size_type LPos = S.find_first_of("?#");
  return LPos == std::string::npos ? S.size() : LPos;
}

bool IsHexDigit(char16_t C) {
  return HexDigitValue(C) >= 0;
}

// The value of up to AMax hexadecimal digits at AStart (fewer at the end of
// the text), or -1 when they are missing or not all hexadecimal.
long HexValueAt(const std::string& S, std::string::size_type AStart, std::string::size_type AMax) {
  if (AStart >= S.size()) return -1;
  const std::string::size_type LEnd = std::min(S.size(), AStart + AMax);
  long LValue = 0;
  for (std::string::size_type i = AStart; i < LEnd; ++i) {
    const char16_t C = static_cast<unsigned char>(S[i]);
    if (!IsHexDigit(C)) return -1;
    LValue = LValue * 16 + HexDigitValue(C);
  }
  return LValue;
}

const char HexDigits[] = "0123456789ABCDEF";

// Characters that must be escaped in query parameters, besides every code
// unit below 33 or above 127; paths add the plus sign.
constexpr std::u16string_view ParamsUnsafeChars = u"*<>#%\"{}|\\^[]`";
constexpr std::u16string_view PathUnsafeChars = u"*<>#%\"{}|\\^[]`+";

void AppendEscaped(std::string& VResult, std::uint8_t B) {
  VResult += '%';
  VResult += HexDigits[B >> 4];
  VResult += HexDigits[B & 0x0F];
}

bool IsUnsafe(char16_t C, std::u16string_view AUnsafe) {
  return C < 33 || C > 127 || AUnsafe.find(C) != std::u16string_view::npos;
}

bool IsEscapeAt(const std::string& S, std::string::size_type i) {
  return S[i] == '%' && i + 2 < S.size() && IsHexDigit(static_cast<unsigned char>(S[i + 1])) &&
         IsHexDigit(static_cast<unsigned char>(S[i + 2]));
}

std::string PercentEncode(const std::string& ASrc, std::u16string_view AUnsafe,
                          IIdTextEncodingPtr AByteEncoding, IIdTextEncodingPtr ASrcEncoding) {
  if (ASrc.empty()) return std::string();
  EnsureEncoding(AByteEncoding, encUTF8);
  EnsureEncoding(ASrcEncoding, encUTF8);
  std::string LResult;
  LResult.reserve(ASrc.size() * 3);

  // When the text is already in the escape encoding and that encoding keeps
  // ASCII as it is, escaping each byte gives the same text as escaping each
  // character's bytes, without a converter call per character, and keeps
  // bytes that are not valid in it instead of losing the whole text.
  if (ASrcEncoding == AByteEncoding &&
      (AByteEncoding == IdTextEncoding_UTF8() || AByteEncoding == IdTextEncoding_8Bit())) {
    std::string::size_type i = 0;
    while (i < ASrc.size()) {
      if (IsEscapeAt(ASrc, i)) {
        LResult.append(ASrc, i, 3);
        i += 3;
      } else {
        const auto B = static_cast<std::uint8_t>(ASrc[i]);
        if (IsUnsafe(B, AUnsafe))
          AppendEscaped(LResult, B);
        else
          LResult += static_cast<char>(B);
        ++i;
      }
    }
    return LResult;
  }

  const std::u16string U = ASrcEncoding->GetString(TIdBytes(ASrc.begin(), ASrc.end()));
  const int n = static_cast<int>(U.size());
  int i = 0;
  while (i < n) {
    const char16_t C = U[static_cast<size_t>(i)];
    if (C == u'%' && i + 2 < n && IsHexDigit(U[static_cast<size_t>(i) + 1]) &&
        IsHexDigit(U[static_cast<size_t>(i) + 2])) {
      // An escape that is already there is kept as it was written.
      LResult += '%';
      LResult += static_cast<char>(U[static_cast<size_t>(i) + 1]);
      LResult += static_cast<char>(U[static_cast<size_t>(i) + 2]);
      i += 3;
    } else if (IsUnsafe(C, AUnsafe)) {
      const int LLen = CalcUTF16CharLength(U, i);
      for (std::uint8_t B : AByteEncoding->GetBytes(U.data() + i, LLen)) AppendEscaped(LResult, B);
      i += LLen;
    } else {
      LResult += static_cast<char>(C);
      ++i;
    }
  }
  return LResult;
}

}  // namespace

// ---------------------------------------------------------------- UTF-16

namespace {

// The messages carry one or two indexes. The arguments are added one by one:
// a braced list of them makes g++ report a false maybe-uninitialized in the
// sanitizer build.
std::string IndexMessage(const char* AFormat, int AIndex, int ALength = -1) {
  std::vector<TFormatArg> LArgs;
  LArgs.emplace_back(AIndex);
  if (ALength >= 0) LArgs.emplace_back(ALength);
  return Format(AFormat, LArgs);
}

}  // namespace

int CalcUTF16CharLength(const std::u16string& AChars, int AIndex) {
  const int LLength = static_cast<int>(AChars.size());
  if (AIndex < 0 || AIndex >= LLength)
    throw EIdUTF16IndexOutOfRange(IndexMessage(RSUTF16IndexOutOfRange, AIndex, LLength));
  const char16_t C = AChars[static_cast<size_t>(AIndex)];
  if (C >= 0xDC00 && C <= 0xDFFF)
    throw EIdUTF16InvalidHighSurrogate(IndexMessage(RSUTF16InvalidHighSurrogate, AIndex));
  if (C < 0xD800 || C > 0xDBFF) return 1;
  if (AIndex + 1 >= LLength) throw EIdUTF16MissingLowSurrogate(RSUTF16MissingLowSurrogate);
  const char16_t L = AChars[static_cast<size_t>(AIndex) + 1];
  if (L < 0xDC00 || L > 0xDFFF)
    throw EIdUTF16InvalidLowSurrogate(IndexMessage(RSUTF16InvalidLowSurrogate, AIndex + 1));
  return 2;
}

std::uint32_t GetUTF16Codepoint(const std::u16string& AChars, int AIndex) {
  const int LLength = CalcUTF16CharLength(AChars, AIndex);
  const std::uint32_t C = AChars[static_cast<size_t>(AIndex)];
  if (LLength == 1) return C;
  const std::uint32_t L = AChars[static_cast<size_t>(AIndex) + 1];
  return ((C - 0xD800) << 10) + (L - 0xDC00) + 0x10000;
}

bool WideCharIsInSet(const std::u16string& ASet, char16_t AChar) {
  return ASet.find(AChar) != std::u16string::npos;
}

// ---------------------------------------------------------------- TIdURI

TIdURI::TIdURI(const std::string& AURI) {
  if (!AURI.empty()) SetURI(AURI);
}

void TIdURI::NormalizePath(std::string& APath) {
  std::string::size_type i = 0;
  const std::string::size_type LEnd = PathPartEnd(APath);
  // A colon in the query or fragment says nothing about where the path
  // starts.
  std::string::size_type LColon = APath.find(':');
  if (LColon < LEnd) {
    i = LColon + 1;
    auto IsSlash = [&APath](std::string::size_type p) {
      return p < APath.size() && (APath[p] == '/' || APath[p] == '\\');
    };
    // The slashes of "scheme://" are not part of the path.
    if (IsSlash(i) && IsSlash(i + 1)) i += 2;
  }
  for (; i < LEnd; ++i)
    if (APath[i] == '\\') APath[i] = '/';
}

void TIdURI::SetURI(const std::string& AValue) {
  FURI = AValue;
  NormalizePath(FURI);
  std::string L = FURI;
  FDocument.clear();
  FProtocol.clear();
  FPort.clear();
  FPath.clear();
  FHost.clear();
  FBookmark.clear();
  FUsername.clear();
  FPassword.clear();
  FParams.clear();
  FIPVersion = Id_IPv4;

  // A scheme holds no "/", "?" or "#": a "://" after one of them is inside
  // the path or the query of a relative reference (such as a redirect back
  // to "/login?next=http://...") and must not be read as a scheme and host.
  std::string::size_type LSep = L.find("://");
  bool LAbsolute = LSep != std::string::npos && L.find_first_of("/?#") > LSep;
  bool LProtocolRelative = !LAbsolute && L.compare(0, 2, "//") == 0;
  if (LAbsolute || LProtocolRelative) {
    if (LAbsolute) {
      FProtocol = L.substr(0, LSep);
      L.erase(0, LSep + 3);
    } else {
      L.erase(0, 2);
    }
    SplitQueryAndFragment(L, FParams, FBookmark);

    std::string LAuthority;
    std::string::size_type LSlash = L.find('/');
    if (LSlash == std::string::npos) {
      LAuthority.swap(L);
    } else {
      LAuthority = L.substr(0, LSlash);
      L.erase(0, LSlash + 1);
    }

    std::string::size_type LAt = LAuthority.rfind('@');
    if (LAt != std::string::npos) {
      const std::string LUserInfo = LAuthority.substr(0, LAt);
      std::string::size_type LColon = LUserInfo.find(':');
      if (LColon == std::string::npos) {
        FUsername = LUserInfo;
      } else {
        FUsername = LUserInfo.substr(0, LColon);
        FPassword = LUserInfo.substr(LColon + 1);
      }
      LAuthority.erase(0, LAt + 1);
      // A password without a user name cannot be used for anything.
      if (FUsername.empty()) FPassword.clear();
    }

    std::string::size_type LOpen = LAuthority.find('[');
    std::string::size_type LClose =
        LOpen == std::string::npos ? std::string::npos : LAuthority.find(']', LOpen + 1);
    if (LClose != std::string::npos) {
      FHost = LAuthority.substr(LOpen + 1, LClose - LOpen - 1);
      std::string::size_type LColon = LAuthority.find(':', LClose + 1);
      if (LColon != std::string::npos) FPort = LAuthority.substr(LColon + 1);
      FIPVersion = Id_IPv6;
    } else {
      std::string::size_type LColon = LAuthority.find(':');
      FHost = LAuthority.substr(0, LColon);
      if (LColon != std::string::npos) FPort = LAuthority.substr(LColon + 1);
    }

    LSlash = L.rfind('/');
    if (LSlash != std::string::npos) {
      FPath = "/" + L.substr(0, LSlash + 1);
      L.erase(0, LSlash + 1);
    } else {
      FPath = "/";
    }
  } else {
    SplitQueryAndFragment(L, FParams, FBookmark);
    std::string::size_type LSlash = L.rfind('/');
    if (LSlash != std::string::npos) {
      FPath = L.substr(0, LSlash + 1);
      L.erase(0, LSlash + 1);
    }
  }
  FDocument = L;
}

std::string TIdURI::GetURI() {
  FURI = GetFullURI(TIdURIOptionalFields{ofAuthInfo, ofBookmark});
  return GetFullURI(TIdURIOptionalFields{});
}

std::string TIdURI::GetPathAndParams() const {
  std::string LResult = FPath + FDocument;
  if (!FParams.empty()) {
    LResult += '?';
    LResult += FParams;
  }
  return LResult;
}

std::string TIdURI::GetFullURI(TIdURIOptionalFields AOptionalFields) const {
  if (FProtocol.empty()) throw EIdURIException(RSURINoProto);
  if (FHost.empty()) throw EIdURIException(RSURINoHost);
  std::string LResult = FProtocol + "://";
  if (AOptionalFields.Contains(ofAuthInfo) && !FUsername.empty()) {
    LResult += FUsername;
    if (!FPassword.empty()) LResult += ":" + FPassword;
    LResult += '@';
  }
  if (FIPVersion == Id_IPv6)
    LResult += "[" + FHost + "]";
  else
    LResult += FHost;
  if (!FPort.empty()) {
    bool LIsDefault = false;
    if (TextIsSame(FProtocol, "HTTP"))
      LIsDefault = FPort == "80";
    else if (TextIsSame(FProtocol, "HTTPS"))
      LIsDefault = FPort == "443";
    else if (TextIsSame(FProtocol, "FTP"))
      LIsDefault = FPort == "21";
    if (!LIsDefault) LResult += ":" + FPort;
  }
  LResult += GetPathAndParams();
  if (AOptionalFields.Contains(ofBookmark) && !FBookmark.empty()) LResult += "#" + FBookmark;
  return LResult;
}

// ------------------------------------------------------------ references

std::string detail::RemoveDotSegments(std::string_view APath) {
  std::string LOutput;
  LOutput.reserve(APath.size());
  // The last segment of the output goes, with the "/" before it.
  auto DropLastSegment = [&LOutput] {
    const std::string::size_type LSlash = LOutput.rfind('/');
    LOutput.erase(LSlash == std::string::npos ? 0 : LSlash);
  };
  std::string_view LInput = APath;
  while (!LInput.empty()) {
    if (LInput.substr(0, 3) == "../") {
      LInput.remove_prefix(3);
    } else if (LInput.substr(0, 2) == "./") {
      LInput.remove_prefix(2);
    } else if (LInput.substr(0, 3) == "/./") {
      LInput.remove_prefix(2);
    } else if (LInput == "/.") {
      LInput = "/";
    } else if (LInput.substr(0, 4) == "/../") {
      LInput.remove_prefix(3);
      DropLastSegment();
    } else if (LInput == "/..") {
      LInput = "/";
      DropLastSegment();
    } else if (LInput == "." || LInput == "..") {
      LInput = std::string_view();
    } else {
      // The first segment, with the "/" before it, moves to the output.
      const std::string_view::size_type LEnd = LInput.find('/', 1);
      const std::string_view::size_type LLength = LEnd == std::string_view::npos ? LInput.size() : LEnd;
      LOutput.append(LInput.substr(0, LLength));
      LInput.remove_prefix(LLength);
    }
  }
  return LOutput;
}

std::string detail::ReferenceScheme(std::string_view AReference) {
  auto IsLetter = [](char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); };
  if (AReference.empty() || !IsLetter(AReference[0])) return std::string();
  for (std::string_view::size_type i = 1; i < AReference.size(); ++i) {
    const char C = AReference[i];
    if (C == ':') return std::string(AReference.substr(0, i));
    if (!IsLetter(C) && !(C >= '0' && C <= '9') && C != '+' && C != '-' && C != '.') break;
  }
  return std::string();
}

void detail::ResolvePathAndParams(TIdURI& VTarget, const TIdURI& ARef, std::string_view AReference) {
  const std::string& LPath = ARef.GetPath();
  if (!ARef.GetHost().empty() || (!LPath.empty() && LPath[0] == '/')) {
    VTarget.SetPath(ProcessPath(VTarget.GetPath(), LPath, "/"));
    VTarget.SetDocument(ARef.GetDocument());
    VTarget.SetParams(ARef.GetParams());
    return;
  }
  if (LPath.empty() && ARef.GetDocument().empty()) {
    // "?y" keeps the document it is the query of; "#s" and "" name the
    // previous target itself. The parsed parts cannot tell an empty query
    // from none, the reference can.
    if (!AReference.empty() && AReference[0] == '?') VTarget.SetParams(ARef.GetParams());
    return;
  }
  // The previous path up to its last "/" (the root when there is none),
  // then the reference's path; "." and ".." act on the whole (RFC 3986
  // 5.2.3, 5.2.4), so that "." or ".." as the last segment climbs too.
  std::string LBase = VTarget.GetPath();
  const std::string::size_type LBaseSlash = LBase.rfind('/');
  LBase.erase(LBaseSlash == std::string::npos ? 0 : LBaseSlash + 1);
  if (LBase.empty()) LBase = "/";
  const std::string LMerged = RemoveDotSegments(LBase + LPath + ARef.GetDocument());
  const std::string::size_type LSlash = LMerged.rfind('/');
  const std::string::size_type LDocument = LSlash == std::string::npos ? 0 : LSlash + 1;
  VTarget.SetPath(LMerged.substr(0, LDocument));
  VTarget.SetDocument(LMerged.substr(LDocument));
  VTarget.SetParams(ARef.GetParams());
}

// ---------------------------------------------------------------- encoding

std::string TIdURI::ParamsEncode(const std::string& ASrc, IIdTextEncodingPtr AByteEncoding,
                                 IIdTextEncodingPtr ASrcEncoding) {
  return PercentEncode(ASrc, ParamsUnsafeChars, std::move(AByteEncoding), std::move(ASrcEncoding));
}

std::string TIdURI::PathEncode(const std::string& ASrc, IIdTextEncodingPtr AByteEncoding,
                               IIdTextEncodingPtr ASrcEncoding) {
  return PercentEncode(ASrc, PathUnsafeChars, std::move(AByteEncoding), std::move(ASrcEncoding));
}

std::string TIdURI::URLEncode(const std::string& ASrc, IIdTextEncodingPtr AByteEncoding,
                              IIdTextEncodingPtr ASrcEncoding) {
  TIdURI LURI(ASrc);
  LURI.SetPath(PathEncode(LURI.GetPath(), AByteEncoding, ASrcEncoding));
  LURI.SetDocument(PathEncode(LURI.GetDocument(), AByteEncoding, ASrcEncoding));
  LURI.SetParams(ParamsEncode(LURI.GetParams(), AByteEncoding, ASrcEncoding));
  return LURI.GetURI();
}

TIdByteString TIdURI::URLDecode(const std::string& ASrc, IIdTextEncodingPtr AByteEncoding,
                                IIdTextEncodingPtr ADestEncoding) {
  EnsureEncoding(AByteEncoding, encUTF8);
  EnsureEncoding(ADestEncoding, encUTF8);
  TIdBytes LBytes;
  LBytes.reserve(ASrc.size());
  auto IsUnicodeEscapeAt = [&ASrc](std::string::size_type p) {
    return p + 1 < ASrc.size() && ASrc[p] == '%' && (ASrc[p + 1] == 'u' || ASrc[p + 1] == 'U');
  };
  std::string::size_type i = 0;
  const std::string::size_type n = ASrc.size();
  while (i < n) {
    const char C = ASrc[i];
    if (C != '%') {
      LBytes.push_back(static_cast<std::uint8_t>(C));
      ++i;
    } else if (IsUnicodeEscapeAt(i)) {
      const long LUnit = HexValueAt(ASrc, i + 2, 4);
      i += 6;
      if (LUnit < 0) continue;
      std::u16string LChars(1, static_cast<char16_t>(LUnit));
      // A character beyond the BMP comes as two escapes, one per surrogate;
      // alone, neither half could be encoded.
      if (LUnit >= 0xD800 && LUnit <= 0xDBFF && IsUnicodeEscapeAt(i)) {
        const long LLow = HexValueAt(ASrc, i + 2, 4);
        if (LLow >= 0xDC00 && LLow <= 0xDFFF) {
          LChars += static_cast<char16_t>(LLow);
          i += 6;
        }
      }
      const TIdBytes LCharBytes = AByteEncoding->GetBytes(LChars);
      LBytes.insert(LBytes.end(), LCharBytes.begin(), LCharBytes.end());
    } else {
      const long LByte = HexValueAt(ASrc, i + 1, 2);
      if (LByte >= 0) LBytes.push_back(static_cast<std::uint8_t>(LByte));
      i += 3;
    }
  }
  return BytesToString(LBytes, AByteEncoding, ADestEncoding);
}
