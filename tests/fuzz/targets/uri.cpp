// URL parsing and rebuilding.
//
// Input: the URL text.
//
// Properties:
// - parsing never fails, and the parts do not overlap: no "?" or "#" in the
//   path and document, no "/" in the document, no "#" in the parameters;
// - a URL that can be rebuilt (it has a protocol and a host) rebuilds to a
//   text that parses to the same fields (the protocol's default port may be
//   left out), and that text rebuilds to itself;
// - reading URI gives the rebuilt form without user information and
//   bookmark; one without protocol or host raises EIdURIException when
//   rebuilt, and nothing else does;
// - a relative reference written out again as path, document, parameters
//   and bookmark parses to the same fields;
// - normalising the path twice changes nothing more.
#include <string>

#include "FuzzSupport.h"
#include "IdURI.h"

namespace {

struct TFields {
  std::string Protocol, Username, Password, Host, Port, Path, Document, Params, Bookmark;
  TIdIPVersion IPVersion;
};

TFields FieldsOf(const TIdURI& AURI) {
  return {AURI.GetProtocol(), AURI.GetUsername(), AURI.GetPassword(), AURI.GetHost(),
          AURI.GetPort(),     AURI.GetPath(),     AURI.GetDocument(), AURI.GetParams(),
          AURI.GetBookmark(), AURI.GetIPVersion()};
}

bool IsDefaultPort(const std::string& AProtocol, const std::string& APort) {
  return (TextIsSame(AProtocol, "http") && APort == "80") ||
         (TextIsSame(AProtocol, "https") && APort == "443") ||
         (TextIsSame(AProtocol, "ftp") && APort == "21");
}

std::string Describe(const TFields& F) {
  return "protocol " + fuzz::Shown(F.Protocol) + " user " + fuzz::Shown(F.Username) + " password " +
         fuzz::Shown(F.Password) + " host " + fuzz::Shown(F.Host) + " port " + fuzz::Shown(F.Port) +
         " path " + fuzz::Shown(F.Path) + " document " + fuzz::Shown(F.Document) + " params " +
         fuzz::Shown(F.Params) + " bookmark " + fuzz::Shown(F.Bookmark) +
         (F.IPVersion == Id_IPv6 ? " IPv6" : " IPv4");
}

void CheckSame(const TFields& A, const TFields& B, bool APortMayDrop, const std::string& AInput) {
  const bool LPortSame =
      A.Port == B.Port || (APortMayDrop && B.Port.empty() && IsDefaultPort(A.Protocol, A.Port));
  FUZZ_CHECK(A.Protocol == B.Protocol && A.Username == B.Username && A.Password == B.Password &&
                 A.Host == B.Host && LPortSame && A.Path == B.Path && A.Document == B.Document &&
                 A.Params == B.Params && A.Bookmark == B.Bookmark && A.IPVersion == B.IPVersion,
             "input " + fuzz::Shown(AInput) + "\n first  " + Describe(A) + "\n second " + Describe(B));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string LInput(reinterpret_cast<const char*>(AData), ASize);
  FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    std::string LNormal = LInput;
    TIdURI::NormalizePath(LNormal);
    std::string LTwice = LNormal;
    TIdURI::NormalizePath(LTwice);
    FUZZ_CHECK(LTwice == LNormal, "normalising again changed " + fuzz::Shown(LNormal));

    TIdURI LURI(LInput);
    const TFields F = FieldsOf(LURI);
    FUZZ_CHECK((F.Path + F.Document).find_first_of("?#") == std::string::npos, Describe(F));
    FUZZ_CHECK(F.Document.find('/') == std::string::npos, Describe(F));
    FUZZ_CHECK(F.Params.find('#') == std::string::npos, Describe(F));

    if (F.Protocol.empty() || F.Host.empty()) {
      bool LRaised = false;
      try {
        LURI.GetFullURI();
      } catch (const EIdURIException&) {
        LRaised = true;
      }
      FUZZ_CHECK(LRaised, "rebuilt without protocol or host: " + Describe(F));
      // A relative reference (neither "scheme://" before any "/", "?" or
      // "#", nor a leading "//"), written out again.
      const std::size_t LSep = LNormal.find("://");
      const bool LAbsolute = LSep != std::string::npos && LNormal.find_first_of("/?#") > LSep;
      if (!LAbsolute && LNormal.compare(0, 2, "//") != 0) {
        std::string LText = LURI.GetPathAndParams();
        if (!F.Bookmark.empty() || LInput.find('#') != std::string::npos) LText += "#" + F.Bookmark;
        const TIdURI LAgain(LText);
        CheckSame(F, FieldsOf(LAgain), false, LInput);
      }
      return;
    }

    const std::string LFull = LURI.GetFullURI();
    TIdURI LAgain(LFull);
    CheckSame(F, FieldsOf(LAgain), true, LInput);
    FUZZ_CHECK(LAgain.GetFullURI() == LFull, "rebuilt twice differs: " + fuzz::Shown(LFull));

    const std::string LPlain = LURI.GetURI();
    FUZZ_CHECK(LPlain == LURI.GetFullURI(TIdURIOptionalFields{}), "URI read");
    const TIdURI LPlainAgain(LPlain);
    FUZZ_CHECK(LPlainAgain.GetUsername().empty() && LPlainAgain.GetPassword().empty() &&
                   LPlainAgain.GetBookmark().empty() && LPlainAgain.GetHost() == F.Host &&
                   LPlainAgain.GetPathAndParams() == LURI.GetPathAndParams(),
               "URI read parses to other parts: " + fuzz::Shown(LPlain));
  });
  return 0;
}
