// Content types, and the character set that an XML document names in its
// declaration, read from its first bytes (EBCDIC included).

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>
#include <string_view>

#include "IdExceptionCore.h"
#include "IdGlobalProtocols.h"
#include "IdHTTP.h"
#include "IdResourceStringsCore.h"
#include "IdResourceStringsProtocols.h"
#include "IdSSL.h"
#include "IdStack.h"

namespace {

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
