// The SOCKS client's replies, through the in-memory handler: CONNECT, BIND
// and the second BIND reply (listen), SOCKS 4, 4A and 5, with and without
// the username/password sub-negotiation.
//
// Input: a flags byte (bits 0-1: SOCKS 4, 4A or 5; bit 2: username and
// password; bits 3-4: connect, bind, bind then listen; bits 5-6: the
// destination as an IPv4 literal, an IPv6 literal or a name; bit 7: the
// proxy goes silent at the end instead of closing), a byte of the largest
// receive (0: no limit), then the proxy's bytes.
//
// Properties, against the replies' framing as RFC 1928 and RFC 1929 and the
// SOCKS 4 protocol give it (computed here):
// - a negotiation succeeds exactly when the replies say so;
// - it consumes exactly the replies and never a byte beyond them: after a
//   success the bytes that follow are still in the handler, in order; after
//   a failure no byte beyond the failing reply was taken;
// - a failure caused by a reply code raises that code's error; a reply cut
//   short (or a silent proxy) raises "Socks server did not respond." where
//   the read is translated;
// - the requests written are byte for byte the protocol's;
// - nothing but the library's exceptions comes out.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "IdResourceStringsCore.h"
#include "IdSocks.h"
#include "IdStack.h"
#include "MemoryIOHandler.h"

namespace {

constexpr std::uint16_t Port = 0x1F90;
const char User[] = "user";
const char Password[] = "secret";

// What the oracle expects of one negotiation.
struct TExpected {
  bool Success = false;
  // On success: the exact count consumed. On failure: the most that may be.
  std::size_t Consumed = 0;
  // The message of the failure; empty when any library error will do (a
  // read the client does not translate, a failed name lookup).
  std::string Message;
};

const char* Socks5CodeMessage(std::uint8_t ACode) {
  switch (ACode) {
    case 1:
      return RSSocksServerGeneralError;
    case 2:
      return RSSocksServerPermissionError;
    case 3:
      return RSSocksServerNetUnreachableError;
    case 4:
      return RSSocksServerHostUnreachableError;
    case 5:
      return RSSocksServerConnectionRefusedError;
    case 6:
      return RSSocksServerTTLExpiredError;
    case 7:
      return RSSocksServerCommandError;
    case 8:
      return RSSocksServerAddressError;
    default:
      return RSSocksUnknownError;
  }
}

const char* Socks4CodeMessage(std::uint8_t ACode) {
  switch (ACode) {
    case 91:
      return RSSocksRequestFailed;
    case 92:
      return RSSocksRequestServerFailed;
    case 93:
      return RSSocksRequestIdentFailed;
    default:
      return RSSocksUnknownError;
  }
}

class TOracle {
 public:
  explicit TOracle(const std::string& ABytes) : S(ABytes) {}

  std::size_t Pos = 0;

  bool Have(std::size_t ACount) const { return S.size() >= Pos + ACount; }
  std::uint8_t At(std::size_t AIndex) const { return static_cast<std::uint8_t>(S[Pos + AIndex]); }

  TExpected Fail(std::size_t AConsumed, std::string AMessage) const {
    return {false, AConsumed, std::move(AMessage)};
  }

  // Method selection and sub-negotiation; false with VResult set on failure.
  bool Negotiate(bool AAuth, TExpected& VResult) {
    if (!Have(2)) return VResult = Fail(Pos, RSSocksServerRespondError), false;
    const std::uint8_t LMethod = AAuth ? 2 : 0;
    if (At(0) != 5) return VResult = Fail(Pos + 2, RSSocksServerGeneralError), false;
    if (At(1) == 255 || At(1) != LMethod) return VResult = Fail(Pos + 2, RSSocksAuthMethodError), false;
    Pos += 2;
    if (!AAuth) return true;
    if (!Have(2)) return VResult = Fail(Pos, RSSocksServerRespondError), false;
    if (At(1) != 0) return VResult = Fail(Pos + 2, RSSocksAuthError), false;
    Pos += 2;
    return true;
  }

  // The length of a SOCKS 5 reply at Pos (head and address) by its type;
  // 0 for a type whose length cannot be known.
  std::size_t Socks5Length(bool AUnknownAsIPv6) const {
    switch (At(3)) {
      case 1:
        return 10;
      case 3:
        return Have(5) ? 7 + At(4) : 5;
      case 4:
        return 22;
      default:
        return AUnknownAsIPv6 ? 22 : 0;
    }
  }

  // A SOCKS 5 reply whose first AHead bytes are read at once.
  bool Socks5Reply(std::size_t AHead, bool ATranslate, bool AUnknownAsIPv6, bool AResolve,
                   TExpected& VResult) {
    const std::string LShort = ATranslate ? RSSocksServerRespondError : "";
    if (!Have(AHead)) return VResult = Fail(Pos, LShort), false;
    if (At(0) != 5) return VResult = Fail(Pos + AHead, RSSocksServerGeneralError), false;
    if (At(1) != 0) return VResult = Fail(Pos + AHead, Socks5CodeMessage(At(1))), false;
    if (At(3) == 3 && !Have(5)) return VResult = Fail(Pos + AHead, LShort), false;
    const std::size_t LLength = Socks5Length(AUnknownAsIPv6);
    if (LLength == 0) return VResult = Fail(Pos + AHead, RSSocksUnknownError), false;
    if (!Have(LLength))
      return VResult = Fail(Pos + std::max<std::size_t>(AHead, At(3) == 3 ? 5 : AHead), LShort), false;
    if (AResolve && At(3) == 3) {
      const std::string LName = S.substr(Pos + 5, At(4));
      if (!TextIsSame(LName, "localhost") && !TIdStack::IsIP(LName) && fuzz::LookupRefuses(LName))
        return VResult = Fail(Pos + LLength, ""), false;
    }
    Pos += LLength;
    return true;
  }

  // CONNECT reads all 8 bytes and then looks at the code; BIND and listen
  // look at it after 2.
  bool Socks4Reply(bool ABind, TExpected& VResult) {
    if (!ABind) {
      if (!Have(8)) return VResult = Fail(Pos, ""), false;
      if (At(1) != 90) return VResult = Fail(Pos + 8, Socks4CodeMessage(At(1))), false;
      Pos += 8;
      return true;
    }
    if (!Have(2)) return VResult = Fail(Pos, ""), false;
    if (At(1) != 90) return VResult = Fail(Pos + 2, Socks4CodeMessage(At(1))), false;
    if (!Have(8)) return VResult = Fail(Pos + 2, ""), false;
    Pos += 8;
    return true;
  }

 private:
  const std::string& S;
};

std::string AddressBytes(int AKind) {
  switch (AKind) {
    case 0:
      return std::string("\x01\xC0\x00\x02\x07", 5);
    case 1:
      return std::string("\x04\x20\x01\x0D\xB8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 17);
    default:
      return std::string("\x03\x0Fwww.example.com", 17);
  }
}

const char* HostOf(int AKind) {
  switch (AKind) {
    case 0:
      return "192.0.2.7";
    case 1:
      return "2001:db8::1";
    default:
      return "www.example.com";
  }
}

std::string PortBytes() {
  return std::string(1, static_cast<char>(Port >> 8)) + static_cast<char>(Port & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::uint8_t LFlags = R.Byte();
  const std::uint8_t LSegment = R.Byte();
  const TSocksVersion LVersion = (LFlags & 3) == 0 ? svSocks4 : (LFlags & 3) == 1 ? svSocks4A : svSocks5;
  const bool LAuth = LVersion == svSocks5 && (LFlags & 4) != 0;
  const int LCommand = ((LFlags >> 3) & 3) % 3;
  // SOCKS 4 carries no IPv6 address: its destinations are IPv4 or names.
  int LKind = ((LFlags >> 5) & 3) % 3;
  if (LVersion != svSocks5 && LKind == 1) LKind = 2;
  const bool LStall = (LFlags & 0x80) != 0;
  const std::string LHost = HostOf(LKind);

  auto LScript = std::make_shared<fuzz::TMemoryScript>();
  LScript->Bytes = R.Rest();
  if (LSegment > 0) LScript->Segments = {LSegment, 1u + LSegment / 3u};
  LScript->StallAtEnd = LStall;
  fuzz::TMemoryIOHandler::SetNextScript(LScript);
  TOwnedPtr<fuzz::TMemoryIOHandler> LHandler(TComponent::Create<fuzz::TMemoryIOHandler>());
  fuzz::TMemoryIOHandler::SetNextScript(nullptr);
  // A proxy that stays silent ends each wait at once.
  if (LStall) LHandler->SetReadTimeout(10);
  TOwnedPtr<TIdSocksInfo> LProxy(TComponent::Create<TIdSocksInfo>());
  LProxy->SetVersion(LVersion);
  LProxy->SetAuthentication(LAuth ? saUsernamePassword : saNoAuthentication);
  LProxy->SetHost("127.0.0.1");
  LProxy->SetUsername(User);
  LProxy->SetPassword(Password);

  // The oracle, and the bytes the client must write.
  TOracle O(LScript->Bytes);
  TExpected LExpected;
  bool LOk = true;
  std::string LRequests;
  const std::uint8_t LCmd = LCommand == 0 ? 1 : 2;
  if (LVersion == svSocks5) {
    LRequests = std::string("\x05\x01", 2) + static_cast<char>(LAuth ? 2 : 0);
    if (LAuth) LRequests += std::string("\x01\x04", 2) + User + "\x06" + Password;
    LRequests += std::string("\x05", 1) + static_cast<char>(LCmd) + std::string("\x00", 1) +
                 AddressBytes(LKind) + PortBytes();
    LOk = O.Negotiate(LAuth, LExpected);
    if (LOk)
      LOk = LCommand == 0 ? O.Socks5Reply(5, true, false, false, LExpected)
                          : O.Socks5Reply(4, true, false, true, LExpected);
  } else {
    const std::string LAddress = LVersion == svSocks4A ? std::string("\x00\x00\x00\x01", 4)
                                 : LKind == 0          ? std::string("\xC0\x00\x02\x07", 4)
                                                       : std::string("\x7F\x00\x00\x01", 4);
    LRequests = std::string("\x04", 1) + static_cast<char>(LCmd) + PortBytes() + LAddress + User +
                std::string("\x00", 1);
    if (LVersion == svSocks4A) LRequests += LHost + std::string("\x00", 1);
    LOk = O.Socks4Reply(LCommand != 0, LExpected);
  }
  const std::size_t LFirstEnd = O.Pos;
  bool LListenExpected = false;
  if (LOk && LCommand == 2) {
    // Listen sees a silent proxy as "nothing yet" and reads nothing.
    if (!(LStall && O.Pos >= LScript->Bytes.size())) {
      LListenExpected = true;
      LOk = LVersion == svSocks5 ? O.Socks5Reply(4, false, true, true, LExpected)
                                 : O.Socks4Reply(true, LExpected);
    }
  }
  if (LOk) LExpected = {true, O.Pos, ""};

  std::string LMessage;
  bool LListened = false;
  const bool LDone = FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    try {
      if (LCommand == 0) {
        LHandler->Open();
        LProxy->Connect(LHandler.get(), LHost, Port, Id_IPv4);
      } else {
        LProxy->Bind(LHandler.get(), LHost, Port, Id_IPv4);
        FUZZ_CHECK(LHandler->Consumed() == LFirstEnd,
                   "the bind reply took " + std::to_string(LHandler->Consumed()) + " bytes, its frame has " +
                       std::to_string(LFirstEnd));
        if (LCommand == 2) LListened = LProxy->Listen(LHandler.get(), 10);
      }
    } catch (const Exception& E) {
      LMessage = E.Message();
      throw;
    }
  });

  const std::string LInput = fuzz::Shown(LScript->Bytes);
  FUZZ_CHECK(LDone == LExpected.Success, std::string(LDone ? "succeeded" : "failed (" + LMessage + ")") +
                                             " against the framing for " + LInput);
  if (LDone) {
    FUZZ_CHECK(LHandler->Consumed() == LExpected.Consumed,
               "consumed " + std::to_string(LHandler->Consumed()) + " of " + LInput + ", the replies have " +
                   std::to_string(LExpected.Consumed));
    FUZZ_CHECK(LScript->Written == LRequests,
               "wrote " + fuzz::Shown(LScript->Written) + ", expected " + fuzz::Shown(LRequests));
    FUZZ_CHECK(LCommand != 2 || LListened == LListenExpected, "listen result");
    TIdBuffer* LBuffer = LHandler->GetInputBuffer();
    for (int i = 0; i < LBuffer->GetSize() && i < 32; ++i)
      FUZZ_CHECK(LBuffer->PeekByte(i) == static_cast<std::uint8_t>(LScript->Bytes[LExpected.Consumed + i]),
                 "the bytes after the replies changed");
  } else {
    FUZZ_CHECK(LHandler->Consumed() <= LExpected.Consumed,
               "consumed " + std::to_string(LHandler->Consumed()) + " of " + LInput + " before failing (" +
                   LMessage + "), the replies allow " + std::to_string(LExpected.Consumed));
    FUZZ_CHECK(LRequests.compare(0, LScript->Written.size(), LScript->Written) == 0,
               "wrote " + fuzz::Shown(LScript->Written) + ", expected a part of " + fuzz::Shown(LRequests));
    if (!LExpected.Message.empty())
      FUZZ_CHECK(LMessage == LExpected.Message, "failed with " + fuzz::Shown(LMessage) + ", expected " +
                                                    fuzz::Shown(LExpected.Message) + " for " + LInput);
  }
  return 0;
}
