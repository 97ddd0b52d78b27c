// Percent-encoding of paths and query parameters, URLDecode, URLEncode.
//
// Input: a flags byte choosing the encodings (bits 0-1: byte encoding
// UTF-8, 8-bit, ASCII or UTF-16LE; bits 2-3: the same for the source or
// destination side), then the text.
//
// Properties:
// - the encoders give printable ASCII only (33 to 127) and are idempotent:
//   encoding an encoded text again changes nothing;
// - decoding what was encoded gives the text back when it holds no "%" of
//   its own and each side's encoding can carry it;
// - URLDecode never raises, whatever the escapes, and with an ASCII
//   destination (and another byte encoding) gives ASCII;
// - URLEncode of a URL either raises EIdURIException (no protocol or host)
//   or gives a URL that URLEncode keeps as it is, with the same host;
// - only the UTF-16 errors may come out of the encoders, and only for a
//   source in UTF-16 that is not well formed.
#include <string>

#include "FuzzSupport.h"
#include "IdGlobal.h"
#include "IdURI.h"

namespace {

IIdTextEncodingPtr EncodingOf(int AChoice) {
  switch (AChoice & 3) {
    case 0:
      return IdTextEncoding_UTF8();
    case 1:
      return IdTextEncoding_8Bit();
    case 2:
      return IdTextEncoding_ASCII();
    default:
      return IdTextEncoding_UTF16LE();
  }
}

bool PrintableASCII(const std::string& AText) {
  for (unsigned char C : AText)
    if (C < 33 || C > 127) return false;
  return true;
}

// Whether every byte of AText survives the way from ASource through
// UTF-16 into AByte and back.
bool Carries(const std::string& AText, int ASourceChoice, int AByteChoice) {
  const int LSource = ASourceChoice & 3, LByte = AByteChoice & 3;
  if (LSource == 3 || LByte == 3) return false;
  if (LSource == LByte && LSource != 2) return true;
  if (LSource == 2 || LByte == 2) return fuzz::IsASCII(AText);
  // UTF-8 and 8-bit: valid UTF-8 of code points up to 255 one way, Latin-1
  // bytes the other.
  if (LSource == 0) {
    if (!fuzz::IsValidUTF8(AText)) return false;
    for (std::size_t i = 0; i < AText.size(); ++i) {
      const unsigned char C = static_cast<unsigned char>(AText[i]);
      if (C >= 0xC4) return false;
    }
    return true;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::uint8_t LFlags = R.Byte();
  const std::string LText = R.Rest();
  const IIdTextEncodingPtr LByte = EncodingOf(LFlags);
  const IIdTextEncodingPtr LSide = EncodingOf(LFlags >> 2);
  const bool LUTF16Source = ((LFlags >> 2) & 3) == 3;

  FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    std::string LPath, LParams;
    try {
      LPath = TIdURI::PathEncode(LText, LByte, LSide);
      LParams = TIdURI::ParamsEncode(LText, LByte, LSide);
    } catch (const EIdUTF16Exception&) {
      FUZZ_CHECK(LUTF16Source, "UTF-16 error for a source that is not UTF-16: " + fuzz::Shown(LText));
      return;
    }
    FUZZ_CHECK(PrintableASCII(LPath) && PrintableASCII(LParams),
               "encoded " + fuzz::Shown(LText) + " as " + fuzz::Shown(LPath) + " / " + fuzz::Shown(LParams));
    if (!LUTF16Source) {
      FUZZ_CHECK(TIdURI::PathEncode(LPath, LByte, LSide) == LPath,
                 "path encoding twice: " + fuzz::Shown(LPath));
      FUZZ_CHECK(TIdURI::ParamsEncode(LParams, LByte, LSide) == LParams,
                 "params encoding twice: " + fuzz::Shown(LParams));
      FUZZ_CHECK(LPath.find('+') == std::string::npos, "a plus sign left in a path: " + fuzz::Shown(LPath));
    }
    if (LText.find('%') == std::string::npos && Carries(LText, LFlags >> 2, LFlags)) {
      const std::string LBack = TIdURI::URLDecode(LPath, LByte, LSide);
      FUZZ_CHECK(LBack == LText,
                 "decoding the path form of " + fuzz::Shown(LText) + " gave " + fuzz::Shown(LBack));
      FUZZ_CHECK(TIdURI::URLDecode(LParams, LByte, LSide) == LText,
                 "decoding the params form of " + fuzz::Shown(LText));
    }
  });

  // Decoding is total: malformed escapes are dropped, never raised on.
  try {
    if (!LUTF16Source) TIdURI::URLDecode(LText, LByte, LSide);
    // With ASCII on both sides the bytes pass unconverted.
    const std::string LASCII = TIdURI::URLDecode(LText, LByte, IdTextEncoding_ASCII());
    FUZZ_CHECK(LByte == IdTextEncoding_ASCII() || fuzz::IsASCII(LASCII),
               "decoding to ASCII gave " + fuzz::Shown(LASCII));
  } catch (const std::exception& E) {
    fuzz::Fail(__FILE__, __LINE__, "URLDecode raised for " + fuzz::Shown(LText) + ": " + E.what());
  }

  FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    const TIdURI LURI(LText);
    std::string LEncoded;
    try {
      LEncoded = TIdURI::URLEncode(LText);
    } catch (const EIdURIException&) {
      FUZZ_CHECK(LURI.GetProtocol().empty() || LURI.GetHost().empty(),
                 "URLEncode refused a URL with protocol and host: " + fuzz::Shown(LText));
      return;
    }
    FUZZ_CHECK(TIdURI::URLEncode(LEncoded) == LEncoded, "URLEncode twice: " + fuzz::Shown(LEncoded));
    FUZZ_CHECK(TIdURI(LEncoded).GetHost() == LURI.GetHost(),
               "URLEncode changed the host: " + fuzz::Shown(LEncoded));
  });
  return 0;
}
