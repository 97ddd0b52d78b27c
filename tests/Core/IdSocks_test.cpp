// The SOCKS client against a scripted fake proxy on loopback: the bytes it
// sends, every reply and failure a real server does not produce on demand,
// exact consumption of replies, and that names travel to the proxy
// unresolved. Real servers are in IdSocks_peer_test.cpp.
#include "IdSocks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IdException.h"
#include "IdExceptionCore.h"
#include "IdIOHandlerStack.h"
#include "IdIntercept.h"
#include "IdStack.h"
#include "IdStackUnix.h"
#include "IdTCPClient.h"
#include "LoopbackServer.h"
#include "ReturnsWithin.h"
#include "StackUser.h"
#include "TestBytes.h"
#include "UdpPeer.h"
#include "UseProxy.h"

namespace {

using THandlerPtr = TOwnedPtr<TIdIOHandlerStack>;
using TSocksPtr = TOwnedPtr<TIdSocksInfo>;
using TClock = std::chrono::steady_clock;

// Zeros count as content here, so B({5, 1, 0}) is three bytes long, the length the scripts wait
// for with Receive(3). A string literal holding the same bytes would end at its first zero when
// turned into a std::string.
std::string B(std::initializer_list<int> AValues) {
  return testbytes::Bytes(AValues);
}

// The range constructor keeps embedded zero bytes and turns an empty buffer into an empty string,
// so binary requests can be compared by value.
std::string Str(const TIdBytes& ABytes) {
  return std::string(ABytes.begin(), ABytes.end());
}
TIdBytes Raw(const std::string& AText) {
  return testbytes::BytesOf<TIdBytes>(AText);
}

using testbytes::Hex;

// The exact texts the client must raise, written out here rather than taken
// from the resource strings, so that a changed text fails; each once.
const char NotResponding[] = "Socks server did not respond.";
// Expected for a reply code without an error of its own and also for a success reply whose address
// type is unknown. The two cases share one class and one text.
const char UnknownSocksError[] = "Unknown socks error.";
// SOCKS 4 lets the plain connection error through when the proxy closes before a full CONNECT
// reply. SOCKS 5 turns the same event into NotResponding, so the two texts are not interchangeable
// in the tables below.
const char ClosedGracefully[] = "Connection Closed Gracefully.";
const char CommandNotSupported[] = "Command not supported.";
const char RequestFailed[] = "Request rejected or failed.";

// Version 5, one method, method 0. The count byte matters to the tests: the client offers a single
// method, chosen by its authentication setting, instead of a list from which the proxy may pick.
const std::string GreetNone = B({5, 1, 0});
const std::string GreetUserPass = B({5, 1, 2});
const std::string ChoseNone = B({5, 0});
// The 16 address bytes of 2001:db8::1 in network order, as they stand in requests, replies and UDP
// headers.
const std::string IPv6Doc = B({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
// The text the client gives back for those bytes: eight full groups in upper case. Expected
// addresses are compared as strings, so the short form used for hosts in the requests would not
// match here.
const char IPv6DocText[] = "2001:0DB8:0000:0000:0000:0000:0000:0001";
// SOCKS 5 CONNECT to 127.0.0.1:7 and a success reply bound to 127.0.0.1:1080.
const std::string ConnectLoopback7 = B({5, 1, 0, 1, 127, 0, 0, 1, 0, 7});
// The last two bytes are the port, high byte first: 0x04 * 256 + 0x38 = 4 * 256 + 56 = 1080. The
// Bind tests read this value back from the handle.
const std::string GrantedIPv4 = B({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

TSocksPtr NewSocks(TSocksVersion AVersion, std::uint16_t APort,
                   TSocksAuthentication AAuthentication = saNoAuthentication) {
  return UseProxy(APort, AVersion, AAuthentication);
}

// A handler for AHost:APort through a private copy of AProxy.
THandlerPtr NewHandler(TIdSocksInfo* AProxy, const std::string& AHost = std::string(),
                       std::uint16_t APort = 0) {
  THandlerPtr LHandler(TComponent::Create<TIdIOHandlerStack>());
  // With a null AProxy the handler is left as created. The Bind tests use that form, because there
  // the proxy and the target are passed to Bind directly and the handler's own Host and Port stay
  // empty and 0.
  if (AProxy) LHandler->SetTransparentProxy(AProxy);
  LHandler->SetHost(AHost);
  LHandler->SetPort(APort);
  // A proxy that stays silent must fail a test, not hang it.
  LHandler->SetReadTimeout(5000);
  return LHandler;
}

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing. A class derived
// from E passes too, so this checks the kind of an error and not its exact type.
template <class E>
bool IsA(const std::exception& AError) {
  return dynamic_cast<const E*>(&AError) != nullptr;
}
// One of the SOCKS client's own errors, which all share EIdSocksError.
template <class E>
bool IsSocks(const std::exception& AError) {
  return IsA<E>(AError) && IsA<EIdSocksError>(AError);
}
using TErrorKind = bool (*)(const std::exception&);

// Runs the action and checks both the text and the class of what it throws. AKind is a plain
// function pointer, so a table row can name IsA<E> or IsSocks<E> directly. A throw that does not
// derive from std::exception is not caught here and leaves the helper.
void ExpectError(const std::function<void()>& AAction, TErrorKind AKind, const std::string& AMessage) {
  try {
    AAction();
    // By default this records a failure without throwing, so it can stand inside the try block and
    // the test goes on to its clean-up.
    ADD_FAILURE() << "no exception; expected \"" << AMessage << "\"";
  } catch (const std::exception& E) {
    // The library's own exceptions are compared by Message(), others by what(). A foreign
    // exception therefore yields a readable mismatch instead of a null dereference.
    const auto* LError = dynamic_cast<const Exception*>(&E);
    EXPECT_EQ(LError ? LError->Message() : std::string(E.what()), AMessage);
    EXPECT_TRUE(AKind(E)) << "unexpected class for \"" << E.what() << "\"";
  }
}

// Every chunk the handler hands to the socket, one entry per send.
struct TSendLog {
  // The callback holds a pointer to this object, so a log must stay where it was built. The tests
  // declare it before the handler, which makes the handler go first at the end of the scope, while
  // the callback's target still exists.
  TSendLog() : FIntercept(TComponent::Create<TIdConnectionIntercept>()) {
    FIntercept->OnSend = [this](TIdConnectionIntercept*, TIdBytes& ABuffer) {
      // A copy is stored and ABuffer is left unchanged, so logging does not alter what goes to the
      // proxy.
      FSends.push_back(Str(ABuffer));
    };
  }
  TOwnedPtr<TIdConnectionIntercept> FIntercept;
  std::vector<std::string> FSends;
};

// Host lookups of the stack, answered here so that no query ever leaves the
// machine; an empty answer means the name is unknown.
std::vector<std::string> GLookups;
// Shared by the whole process because the hook is a plain function without a context argument.
// TLookupSeam resets it together with the log, so one test does not see the names of another.
std::string GLookupAnswer;

// Returns the number of addresses found, 0 or 1. The name is logged before the answer is decided,
// so a lookup that fails leaves a trace as well. VAddress stays untouched when nothing is found.
int RecordingLookup(const std::string& AHostName, TIdIPVersion /*AIPVersion*/, std::string& VAddress) {
  GLookups.push_back(AHostName);
  if (GLookupAnswer.empty()) return 0;
  VAddress = GLookupAnswer;
  return 1;
}

// Installs the recording lookup for the length of a scope. The hook is global and the destructor
// resets it to null, not to an earlier hook, so keep a single seam alive at a time. The log itself
// survives the seam and is cleared when the next one is built.
class TLookupSeam {
 public:
  explicit TLookupSeam(const std::string& AAnswer = std::string()) {
    GLookups.clear();
    GLookupAnswer = AAnswer;
    TIdStackUnix::SetHostLookupProc(&RecordingLookup);
  }
  ~TLookupSeam() { TIdStackUnix::SetHostLookupProc(nullptr); }
};

// ------------------------------------------------------------ settings

TEST(SocksInfo, DefaultsAndEnabledFollowTheVersionAlone) {
  TSocksPtr LSocks(TComponent::Create<TIdSocksInfo>());
  EXPECT_EQ(LSocks->GetPort(), 1080);
  EXPECT_EQ(LSocks->GetVersion(), svNoSocks);
  EXPECT_EQ(LSocks->GetAuthentication(), saNoAuthentication);
  EXPECT_EQ(LSocks->GetUDPControlReadTimeout(), IdTimeoutDefault);
  const struct {
    TSocksVersion Version;
    bool Enabled;
  } LCases[] = {{svNoSocks, false}, {svSocks4, true}, {svSocks4A, true}, {svSocks5, true}};
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Version);
    LSocks->SetVersion(LCase.Version);
    // The setter gets the opposite of the expected value. For svNoSocks it is told true and
    // Enabled() must still be false, and for svSocks5 it is told false and Enabled() must still be
    // true, which proves that the version decides.
    LSocks->SetEnabled(!LCase.Enabled);
    EXPECT_EQ(LSocks->Enabled(), LCase.Enabled);
  }
}

TEST(SocksInfo, AssignCopiesEverySettingButTheChain) {
  // The settings are given values that differ from the defaults, such as port 1234 against 1080. A
  // field that Assign forgot would keep its default in the copy and fail its check.
  TSocksPtr LSource = NewSocks(svSocks4A, 1234, saUsernamePassword);
  LSource->SetUsername("alice");
  LSource->SetPassword("secret");
  LSource->SetIPVersion(Id_IPv6);
  LSource->SetUDPControlReadTimeout(2500);
  TSocksPtr LNext(TComponent::Create<TIdSocksInfo>());
  LSource->SetChainedProxy(LNext.get());

  TSocksPtr LCopy(TComponent::Create<TIdSocksInfo>());
  LCopy->Assign(LSource.get());
  EXPECT_EQ(LCopy->GetVersion(), svSocks4A);
  EXPECT_EQ(LCopy->GetAuthentication(), saUsernamePassword);
  EXPECT_EQ(LCopy->GetHost(), "127.0.0.1");
  EXPECT_EQ(LCopy->GetPort(), 1234);
  EXPECT_EQ(LCopy->GetIPVersion(), Id_IPv6);
  EXPECT_EQ(LCopy->GetUsername(), "alice");
  EXPECT_EQ(LCopy->GetPassword(), "secret");
  EXPECT_EQ(LCopy->GetUDPControlReadTimeout(), 2500);
  // The chain is the one setting left out: the source has a next proxy and the copy must have
  // none.
  EXPECT_EQ(LCopy->GetChainedProxy(), nullptr);
  // LNext is declared after LSource and so is destroyed before it. The source lets go of the chain
  // while both objects still exist.
  LSource->SetChainedProxy(nullptr);
}

TEST(SocksInfo, AHandlerMakesADisabledSocksClientAndThenConnectsDirectly) {
  TLoopbackServer LServer;
  // The script is queued first and runs after Start. ReceiveToEnd records whatever the client
  // sends until it closes, so the empty Received() at the end shows that no SOCKS greeting went
  // out on the direct connection.
  LServer.Send("direct\r\n").ReceiveToEnd();
  LServer.Start();
  THandlerPtr LHandler = NewHandler(nullptr, "127.0.0.1", LServer.Port());
  // No proxy was set, yet the getter gives a real object, a SOCKS client with version svNoSocks.
  // Code that asks the handler for its proxy must therefore test Enabled() and not just the
  // pointer.
  auto* LProxy = dynamic_cast<TIdSocksInfo*>(LHandler->GetTransparentProxy());
  ASSERT_NE(LProxy, nullptr);
  EXPECT_FALSE(LProxy->Enabled());
  LHandler->Open();
  EXPECT_EQ(LHandler->ReadLn(), "direct");
  LHandler->Close();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LServer.Received(), "");
}

// ------------------------------------------------------------ SOCKS 5

TEST(Socks5Connect, RequestsByHostFormAndRepliesConsumedToTheByte) {
  // Request is the expected CONNECT request without the greeting, which is the same in these
  // cases. Reply holds the proxy's answer in pieces, so a row can split it at an awkward place,
  // such as between the two port bytes.
  struct TCase {
    const char* Name;
    std::string Host;
    std::uint16_t Port;
    std::string Request;
    std::vector<std::string> Reply;  // one send each
  };
  // The fourth request byte gives the form of the host: 1 for four IPv4 bytes, 3 for a length and
  // a name, 4 for sixteen IPv6 bytes. "dest.exitwatch.test" has 19 characters, hence {3, 19}. Port
  // 443 is {1, 187}, since 256 + 187 = 443. The form of the bound address in the reply is
  // independent of the form in the request.
  const TCase LCases[] = {
      {"a name, bound IPv4",
       "dest.exitwatch.test",
       80,
       B({5, 1, 0, 3, 19}) + "dest.exitwatch.test" + B({0, 80}),
       {GrantedIPv4}},
      {"an IPv4 literal, bound name",
       "192.0.2.7",
       443,
       B({5, 1, 0, 1, 192, 0, 2, 7, 1, 187}),
       {B({5, 0, 0, 3, 13}) + "relay.example" + B({0x04, 0x38})}},
      {"an IPv6 literal, bound IPv6",
       "2001:db8::1",
       8080,
       B({5, 1, 0, 4}) + IPv6Doc + B({0x1f, 0x90}),
       {B({5, 0, 0, 4}) + IPv6Doc + B({0x04, 0x38})}},
      {"the reply split over four sends",
       "dest.exitwatch.test",
       80,
       B({5, 1, 0, 3, 19}) + "dest.exitwatch.test" + B({0, 80}),
       {B({5}), B({0, 0, 1, 127}), B({0, 0, 1, 0x04}), B({0x38})}},
      {"a bound name of 0 bytes",
       "192.0.2.7",
       443,
       B({5, 1, 0, 1, 192, 0, 2, 7, 1, 187}),
       {B({5, 0, 0, 3, 0, 0x04, 0x38})}},
      {"a bound name of 255 bytes, split after its length",
       "192.0.2.7",
       443,
       B({5, 1, 0, 1, 192, 0, 2, 7, 1, 187}),
       {B({5, 0, 0, 3, 255}), std::string(255, 'n') + B({0x04, 0x38})}},
      {"a bound IPv6 address split inside it",
       "192.0.2.7",
       443,
       B({5, 1, 0, 1, 192, 0, 2, 7, 1, 187}),
       {B({5, 0, 0, 4}) + IPv6Doc.substr(0, 7), IPv6Doc.substr(7) + B({0x04}), B({0x38})}},
      // Texts that IsIP takes but that are not the plain dotted form go as
      // written: the proxy must not reach 63.0.0.1 for a Host of "063.0.0.1".
      {"an IPv4 text with a leading zero goes as a name",
       "063.0.0.1",
       80,
       B({5, 1, 0, 3, 9}) + "063.0.0.1" + B({0, 80}),
       {GrantedIPv4}},
      {"a hexadecimal IPv4 text goes as a name",
       "0x7f.0.0.1",
       80,
       B({5, 1, 0, 3, 10}) + "0x7f.0.0.1" + B({0, 80}),
       {GrantedIPv4}},
      {"an IPv4 text with a blank goes as a name",
       " 192.0.2.7",
       80,
       B({5, 1, 0, 3, 10}) + " 192.0.2.7" + B({0, 80}),
       {GrantedIPv4}},
      {"a name of 255 bytes goes whole",
       std::string(255, 'n'),
       80,
       B({5, 1, 0, 3, 255}) + std::string(255, 'n') + B({0, 80}),
       {GrantedIPv4}},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // The script waits for the exact number of bytes before it answers, so the client has to send
    // its greeting, read the choice and then send the request, in that order.
    LServer.Receive(3).Send(ChoseNone).Receive(LCase.Request.size());
    for (size_t i = 0; i < LCase.Reply.size(); ++i) {
      // The pause makes it likely that the pieces reach the client in separate reads. Without it
      // the kernel could join them and the split cases would test nothing new.
      if (i > 0) LServer.Sleep(30);
      // The destination's first bytes come with the end of the reply.
      LServer.Send(LCase.Reply[i] + (i + 1 == LCase.Reply.size() ? "GREETING\r\n" : ""));
    }
    LServer.ReceiveToEnd();
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
    TSendLog LLog;
    THandlerPtr LHandler = NewHandler(LSocks.get(), LCase.Host, LCase.Port);
    LHandler->SetIntercept(LLog.FIntercept.get());

    LHandler->Open();
    // This line is the check for exact consumption. If the client read one byte too few, the last
    // port byte would stand in front of the text, and with one byte too many the "G" would be
    // missing.
    EXPECT_EQ(LHandler->ReadLn(), "GREETING");
    EXPECT_TRUE(LHandler->InputBufferIsEmpty());
    LHandler->Close();
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    // Received() is read after Wait has succeeded, when the script has run to its end. Comparing
    // hex text makes a mismatch in binary data readable.
    EXPECT_EQ(Hex(LServer.Received()), Hex(GreetNone + LCase.Request));
    // One method offered, and the request in one piece.
    EXPECT_EQ(LLog.FSends, (std::vector<std::string>{GreetNone, LCase.Request}));
  }
}

TEST(Socks5Connect, ANameLongerThanItsLengthByteIsRefusedBeforeAByteIsSent) {
  // One more than a single length byte can express. Cut to a byte, 256 would become 0 and the
  // proxy would read the name as part of the port, so the client has to refuse it.
  const std::string LName(256, 'n');
  const char LMessage[] = "Host name too long for a SOCKS 5 request: 256 bytes, at most 255";
  const struct {
    const char* Name;
    // The connect case takes the long name from the handler's Host, the bind case from its own
    // argument. Both paths have to check the length.
    std::function<void(TIdSocksInfo*, TIdIOHandlerStack*)> Call;
  } LCases[] = {
      {"connect", [&](TIdSocksInfo*, TIdIOHandlerStack* H) { H->Open(); }},
      {"bind", [&](TIdSocksInfo* S, TIdIOHandlerStack* H) { S->Bind(H, LName, 21); }},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.ReceiveToEnd();
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
    THandlerPtr LHandler = NewHandler(LSocks.get(), LName, 80);
    ExpectError([&] { LCase.Call(LSocks.get(), LHandler.get()); }, IsSocks<EIdSocksHostNameTooLong>,
                LMessage);
    LHandler->Close();
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    // Not even the greeting may have gone out, so the length has to be checked ahead of the
    // negotiation and not when the request is built.
    EXPECT_EQ(Hex(LServer.Received()), "");
  }
}

TEST(Socks5Connect, EachReplyCodeRaisesItsOwnError) {
  // Codes 1 to 8 have a class of their own. 9 and 0xff stand for the values beyond them and must
  // end in the unknown error, so that a new or broken code is not taken for success.
  const struct {
    int Code;
    TErrorKind Kind;
    const char* Message;
  } LCases[] = {
      {1, IsSocks<EIdSocksServerGeneralError>, "General SOCKS server failure."},
      {2, IsSocks<EIdSocksServerPermissionError>, "Connection not allowed by ruleset."},
      {3, IsSocks<EIdSocksServerNetUnreachableError>, "Network unreachable."},
      {4, IsSocks<EIdSocksServerHostUnreachableError>, "Host unreachable."},
      {5, IsSocks<EIdSocksServerConnectionRefusedError>, "Connection refused."},
      {6, IsSocks<EIdSocksServerTTLExpiredError>, "TTL expired."},
      {7, IsSocks<EIdSocksServerCommandError>, CommandNotSupported},
      {8, IsSocks<EIdSocksServerAddressError>, "Address type not supported."},
      {9, IsSocks<EIdSocksUnknownError>, UnknownSocksError},
      {0xff, IsSocks<EIdSocksUnknownError>, UnknownSocksError},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Code);
    TLoopbackServer LServer;
    LServer.Receive(3).Send(ChoseNone).Receive(ConnectLoopback7.size());
    // A refusal is sent at full length, with an IPv4 address of zeros and port 0, ten bytes in
    // total. The second byte alone carries the reason.
    LServer.Send(B({5, LCase.Code, 0, 1, 0, 0, 0, 0, 0, 0})).ReceiveToEnd();
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
    THandlerPtr LHandler = NewHandler(LSocks.get(), "127.0.0.1", 7);
    ExpectError([&] { LHandler->Open(); }, LCase.Kind, LCase.Message);
    LHandler->Close();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

// RFC 1928: the method reply and the request reply both carry version 5. A
// reply of another version (a SOCKS 4 server's, or anything else) that
// otherwise reads as success is a failure, and nothing more is sent after it.
TEST(Socks5Connect, AReplyWhoseVersionIsNotFiveIsAGeneralFailure) {
  // Apart from the first byte these replies read as success: the method reply picks method 0 and
  // the connect reply carries code 0. A client that looked at the second byte alone would go on
  // with the tunnel.
  const struct {
    const char* Name;
    std::string MethodReply;
    std::string ConnectReply;  // empty: the method reply already fails
  } LCases[] = {
      {"method reply of version 4", B({4, 0}), ""},
      {"method reply of version 0", B({0, 0}), ""},
      {"method reply of version 6", B({6, 0}), ""},
      {"connect reply of version 4", ChoseNone, B({4, 0, 0, 1, 127, 0, 0, 1, 0, 7})},
      {"connect reply of version 0", ChoseNone, B({0, 0, 0, 1, 127, 0, 0, 1, 0, 7})},
      {"connect reply of version 0xff", ChoseNone, B({0xff, 0, 0, 1, 127, 0, 0, 1, 0, 7})},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.Receive(3).Send(LCase.MethodReply);
    // When the method reply is already wrong the client stops there, so the script must not wait
    // for a request that does not come. It goes straight to ReceiveToEnd, which would record any
    // further byte.
    if (!LCase.ConnectReply.empty()) LServer.Receive(ConnectLoopback7.size()).Send(LCase.ConnectReply);
    LServer.ReceiveToEnd();
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
    THandlerPtr LHandler = NewHandler(LSocks.get(), "127.0.0.1", 7);
    ExpectError([&] { LHandler->Open(); }, IsSocks<EIdSocksServerGeneralError>,
                "General SOCKS server failure.");
    LHandler->Close();
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(Hex(LServer.Received()),
              Hex(LCase.ConnectReply.empty() ? GreetNone : GreetNone + ConnectLoopback7));
  }
}

TEST(Socks5Connect, ASuccessReplyWithAnUnknownAddressTypeIsAnUnknownSocksError) {
  // The type tells how long the address is. With an unknown one the client cannot know where the
  // reply ends and the tunnel data begins, so it must fail although the code says success. Listen
  // and RecvFromUDP behave differently: they read an unknown type as IPv6.
  for (int LType : {0, 2, 5, 0xff}) {
    SCOPED_TRACE(LType);
    TLoopbackServer LServer;
    LServer.Receive(3).Send(ChoseNone).Receive(ConnectLoopback7.size());
    LServer.Send(B({5, 0, 0, LType, 127, 0, 0, 1, 0, 7}) + "GREETING\r\n").ReceiveToEnd();
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
    THandlerPtr LHandler = NewHandler(LSocks.get(), "127.0.0.1", 7);
    ExpectError([&] { LHandler->Open(); }, IsSocks<EIdSocksUnknownError>, UnknownSocksError);
    LHandler->Close();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

TEST(Socks5Connect, AMethodOtherThanTheOneOfferedIsRefusedAndNothingMoreIsSent) {
  // The answer must equal the method that was offered. The last row matters for callers with
  // credentials: a proxy that answers 0, no authentication, is refused as well, so the client does
  // not go on without having used them. 255 is the proxy's way to accept none.
  const struct {
    const char* Name;
    TSocksAuthentication Authentication;
    std::string Reply;
  } LCases[] = {
      {"no acceptable method", saNoAuthentication, B({5, 255})},
      {"no acceptable method, credentials offered", saUsernamePassword, B({5, 255})},
      {"credentials asked for, none offered", saNoAuthentication, B({5, 2})},
      {"no authentication picked, credentials offered", saUsernamePassword, B({5, 0})},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.Receive(3).Send(LCase.Reply).ReceiveToEnd();
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port(), LCase.Authentication);
    THandlerPtr LHandler = NewHandler(LSocks.get(), "127.0.0.1", 7);
    ExpectError([&] { LHandler->Open(); }, IsA<EIdSocksAuthMethodError>,
                "Invalid socks authentication method.");
    LHandler->Close();
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(Hex(LServer.Received()),
              Hex(LCase.Authentication == saUsernamePassword ? GreetUserPass : GreetNone));
  }
}

TEST(Socks5Connect, UsernamePasswordSubNegotiation) {
  // Expected is the message with version 1, then user and password, each behind a length byte.
  // "alice" and "secret" give 1 + 1 + 5 + 1 + 6 = 14 bytes. Over-long fields are cut to 255 bytes,
  // unlike host names, which are refused. Empty fields still send their length bytes, {1, 0, 0}.
  const struct {
    const char* Name;
    std::string User;
    std::string Password;
    std::string Expected;
    std::string Reply;
    bool Accepted;
  } LCases[] = {
      {"accepted", "alice", "secret", B({1, 5}) + "alice" + B({6}) + "secret", B({1, 0}), true},
      {"refused", "alice", "wrong", B({1, 5}) + "alice" + B({5}) + "wrong", B({1, 1}), false},
      {"each field cut to 255 bytes", std::string(300, 'u'), std::string(256, 'p'),
       B({1, 255}) + std::string(255, 'u') + B({255}) + std::string(255, 'p'), B({1, 0}), true},
      {"empty fields", "", "", B({1, 0, 0}), B({1, 0}), true},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.Receive(3).Send(B({5, 2})).Receive(LCase.Expected.size()).Send(LCase.Reply);
    // After a refusal the client sends no CONNECT request, so the script waits for one only when
    // the credentials are accepted.
    if (LCase.Accepted) LServer.Receive(ConnectLoopback7.size()).Send(GrantedIPv4 + "OK\r\n");
    LServer.ReceiveToEnd();
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port(), saUsernamePassword);
    LSocks->SetUsername(LCase.User);
    LSocks->SetPassword(LCase.Password);
    TSendLog LLog;
    THandlerPtr LHandler = NewHandler(LSocks.get(), "127.0.0.1", 7);
    LHandler->SetIntercept(LLog.FIntercept.get());
    if (LCase.Accepted) {
      LHandler->Open();
      EXPECT_EQ(LHandler->ReadLn(), "OK");
    } else {
      ExpectError([&] { LHandler->Open(); }, IsA<EIdSocksAuthError>, "Authentication error to socks server.");
    }
    LHandler->Close();
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    // The first three bytes are the greeting. For an accepted login the CONNECT request follows
    // the credentials, so the comparison is limited to the length of the expected message.
    const std::string LAfterGreeting = LServer.Received().substr(3, LCase.Expected.size());
    EXPECT_EQ(Hex(LAfterGreeting), Hex(LCase.Expected));
    // An ASSERT, because the next line reads entry 1 and would run past the end of a shorter log.
    // Entry 0 is the greeting.
    ASSERT_GE(LLog.FSends.size(), 2u);
    EXPECT_EQ(LLog.FSends[1], LCase.Expected);  // in one piece
  }
}

TEST(Socks5Connect, AProxyThatDoesNotAnswerIsReportedAsNotResponding) {
  // Declared ahead of the table because one script captures it by reference and uses its size, 14,
  // to wait for the complete credentials.
  const std::string LAuth = B({1, 5}) + "alice" + B({6}) + "secret";
  const struct {
    const char* Name;
    bool Credentials;
    std::function<void(TLoopbackServer&)> Script;
  } LCases[] = {
      {"closes instead of choosing a method", false, [](TLoopbackServer& S) { S.Receive(3).Close(); }},
      {"closes after half a method reply", false,
       [](TLoopbackServer& S) { S.Receive(3).Send(B({5})).Close(); }},
      {"closes before the authentication reply", true,
       [&](TLoopbackServer& S) {
         S.Receive(3).Send(B({5, 2})).Receive(LAuth.size()).Close();
       }},
      {"closes before the connect reply", false,
       [](TLoopbackServer& S) { S.Receive(3).Send(ChoseNone).Receive(10).Close(); }},
      {"closes inside the bound address", false,
       [](TLoopbackServer& S) {
         S.Receive(3).Send(ChoseNone).Receive(10).Send(B({5, 0, 0, 1, 127, 0})).Close();
       }},
      {"resets the connection", false,
       [](TLoopbackServer& S) { S.Receive(3).Send(ChoseNone).Receive(10).Reset(); }},
      {"stays silent past the read time-out", false,
       [](TLoopbackServer& S) { S.Receive(3).Send(ChoseNone).Receive(10).Sleep(800); }},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LCase.Script(LServer);
    LServer.Start();
    TSocksPtr LSocks =
        NewSocks(svSocks5, LServer.Port(), LCase.Credentials ? saUsernamePassword : saNoAuthentication);
    LSocks->SetUsername("alice");
    LSocks->SetPassword("secret");
    THandlerPtr LHandler = NewHandler(LSocks.get(), "127.0.0.1", 7);
    // Replaces the 5000 ms of NewHandler. The silent script sleeps 800 ms before it ends, so the
    // client's time-out at 300 ms comes first and is what the last case tests.
    LHandler->SetReadTimeout(300);
    ExpectError([&] { LHandler->Open(); }, IsA<EIdSocksServerRespondError>, NotResponding);
    LHandler->Close();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

// The handler's deadline covers the negotiation, which reads through the
// same handler: a proxy that stalls or drips its reply (a byte every 300 ms,
// within every read's own time-out) ends at the deadline with the
// deadline's own error, not "Socks server did not respond.".
TEST(Socks5Connect, AStallingProxyEndsAtTheHandlersDeadline) {
  const struct {
    const char* Name;
    std::function<void(TLoopbackServer&)> Script;
  } LCases[] = {
      {"silent after the greeting", [](TLoopbackServer& S) { S.Receive(3).Sleep(3000); }},
      {"the connect reply dripped",
       [](TLoopbackServer& S) {
         S.Receive(3).Send(ChoseNone).Receive(ConnectLoopback7.size());
         // Ten bytes with 300 ms after each take about 3 s in total. Each gap is far below the
         // 5000 ms read time-out, so without a deadline this negotiation would succeed. It has to
         // be cut off in the middle of the reply instead.
         for (char C : GrantedIPv4) S.Send(std::string(1, C)).Sleep(300);
       }},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LCase.Script(LServer);
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
    THandlerPtr LHandler = NewHandler(LSocks.get(), "127.0.0.1", 7);
    const TClock::time_point LStart = TClock::now();
    // The deadline is an absolute tick count, not a duration, so it has to be computed from the
    // current ticks just before Open.
    LHandler->SetDeadline(Ticks64() + 1000);
    ExpectError([&] { LHandler->Open(); }, IsA<EIdDeadlinePassed>,
                "The deadline for the whole exchange has passed.");
    const auto LElapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - LStart).count();
    // The lower bound leaves 50 ms for the different clocks used to set and to measure the time.
    // The upper bound stays below the 3 s that both scripts last, so an end caused by the script
    // would not pass.
    EXPECT_GE(LElapsed, 950);
    EXPECT_LE(LElapsed, 2500);
    // The end of the script is not checked here, because the client leaves at its deadline while
    // the server may still have steps to run.
    LHandler->Close();
  }
}

TEST(Socks5Connect, AChainedProxyIsReachedThroughTheFirst) {
  TLoopbackServer LServer;
  // The first proxy is asked for the address of the second, not for the destination: port 0x0439
  // is 4 * 256 + 57 = 1081. One scripted server plays both proxies, since the second request
  // travels through the tunnel granted by the first.
  const std::string LToNext = B({5, 1, 0, 1, 127, 0, 0, 1, 0x04, 0x39});
  const std::string LSocks4A = B({4, 1, 0, 80, 0, 0, 0, 1}) + "bob" + B({0}) + "dest.exitwatch.test" + B({0});
  LServer.Receive(3).Send(ChoseNone).Receive(LToNext.size()).Send(GrantedIPv4);
  LServer.Receive(LSocks4A.size()).Send(B({0, 90, 0, 0, 0, 0, 0, 0}) + "GREETING\r\n").ReceiveToEnd();
  LServer.Start();

  // Owned proxies are linked, not copied, so the chain stays in place.
  TOwnedPtr<TComponent> LOwner(TComponent::Create<TComponent>());
  // Both proxies belong to LOwner, which is declared before the handler and so outlives it.
  // Without an owner the handler would work with a private copy instead of this object.
  auto* LFirst = TComponent::Create<TIdSocksInfo>(LOwner.get());
  LFirst->SetHost("127.0.0.1");
  LFirst->SetPort(LServer.Port());
  LFirst->SetVersion(svSocks5);
  auto* LNext = TComponent::Create<TIdSocksInfo>(LOwner.get());
  LNext->SetHost("127.0.0.1");
  LNext->SetPort(1081);
  LNext->SetVersion(svSocks4A);
  LNext->SetUsername("bob");
  LFirst->SetChainedProxy(LNext);

  // Built without an answer, so a local lookup would be logged and then fail. The test checks at
  // its end that the destination's name was left to the second proxy.
  TLookupSeam LSeam;
  THandlerPtr LHandler = NewHandler(nullptr, "dest.exitwatch.test", 80);
  LHandler->SetTransparentProxy(LFirst);
  LHandler->Open();
  EXPECT_EQ(LHandler->ReadLn(), "GREETING");
  LHandler->Close();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(Hex(LServer.Received()), Hex(GreetNone + LToNext + LSocks4A));
  EXPECT_TRUE(GLookups.empty());
}

// ------------------------------------------------------------ SOCKS 4 and 4A

TEST(Socks4Connect, RequestsLeaveInOnePieceAndTheReplyIsConsumedExactly) {
  // A SOCKS 4 request is eight fixed bytes, the user name and a zero. Plain SOCKS 4 has room for
  // an IPv4 address only, so a name must be resolved on this side, and the row expects one lookup.
  // 4A sends the name itself and expects none.
  const struct {
    const char* Name;
    TSocksVersion Version;
    std::string User;
    std::string Host;
    std::uint16_t Port;
    std::string Request;
    std::vector<std::string> Lookups;
  } LCases[] = {
      {"an IPv4 literal",
       svSocks4,
       "alice",
       "127.0.0.1",
       8080,
       B({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "alice" + B({0}),
       {}},
      {"a name resolved here",
       svSocks4,
       "",
       "service.exitwatch.test",
       80,
       B({4, 1, 0, 80, 127, 0, 0, 9, 0}),
       {"service.exitwatch.test"}},
      {"4A: the name after the user",
       svSocks4A,
       "bob",
       "service.exitwatch.test",
       80,
       B({4, 1, 0, 80, 0, 0, 0, 1}) + "bob" + B({0}) + "service.exitwatch.test" + B({0}),
       {}},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLookupSeam LSeam("127.0.0.9");
    TLoopbackServer LServer;
    LServer.Receive(LCase.Request.size()).Send(B({0, 90, 0, 0, 0, 0, 0, 0}) + "GREETING\r\n").ReceiveToEnd();
    LServer.Start();
    TSocksPtr LSocks = NewSocks(LCase.Version, LServer.Port());
    LSocks->SetUsername(LCase.User);
    TSendLog LLog;
    THandlerPtr LHandler = NewHandler(LSocks.get(), LCase.Host, LCase.Port);
    LHandler->SetIntercept(LLog.FIntercept.get());
    LHandler->Open();
    EXPECT_EQ(LHandler->ReadLn(), "GREETING");
    // The request has to leave in a single send, and Open must not leave write buffering switched
    // on afterwards, or the caller's next writes would be held back.
    EXPECT_FALSE(LHandler->WriteBufferingActive());
    LHandler->Close();
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(Hex(LServer.Received()), Hex(LCase.Request));
    // A comparison of the whole log: one entry, equal to the complete request. Sending the user
    // name or its zero separately would give more entries and fail.
    EXPECT_EQ(LLog.FSends, std::vector<std::string>{LCase.Request});
    EXPECT_EQ(GLookups, LCase.Lookups);
  }
}

TEST(Socks4Connect, RefusalsAndReadFailuresSurfaceAsTheirOwnErrors) {
  // Nine bytes: eight fixed ones and the zero that ends the empty user name. This is the 9 in the
  // Receive calls of the SOCKS 4 scripts.
  const std::string LRequest = B({4, 1, 0, 7, 127, 0, 0, 1, 0});
  // The second reply byte is the result, and 90 is the one that grants the request. Failures while
  // reading keep the handler's own errors here, so a silent proxy gives EIdReadTimeout and a
  // closed connection EIdConnClosedGracefully, where SOCKS 5 reports that the server did not
  // respond.
  const struct {
    const char* Name;
    std::function<void(TLoopbackServer&)> Script;
    TErrorKind Kind;
    const char* Message;
  } LCases[] = {
      {"91",
       [&](TLoopbackServer& S) {
         S.Receive(9).Send(B({0, 91, 0, 0, 0, 0, 0, 0}));
       },
       IsA<EIdSocksRequestFailed>, RequestFailed},
      {"92",
       [&](TLoopbackServer& S) {
         S.Receive(9).Send(B({0, 92, 0, 0, 0, 0, 0, 0}));
       },
       IsA<EIdSocksRequestServerFailed>, "Request rejected because SOCKS server cannot connect."},
      {"93",
       [&](TLoopbackServer& S) {
         S.Receive(9).Send(B({0, 93, 0, 0, 0, 0, 0, 0}));
       },
       IsA<EIdSocksRequestIdentFailed>,
       "Request rejected because the client program and identd report different user-ids."},
      {"an unknown code",
       [&](TLoopbackServer& S) {
         S.Receive(9).Send(B({0, 0, 0, 0, 0, 0, 0, 0}));
       },
       IsA<EIdSocksUnknownError>, UnknownSocksError},
      {"closes instead of answering", [&](TLoopbackServer& S) { S.Receive(9).Close(); },
       IsA<EIdConnClosedGracefully>, ClosedGracefully},
      {"closes after half a reply",
       [&](TLoopbackServer& S) {
         S.Receive(9).Send(B({0, 90, 0, 0})).Close();
       },
       IsA<EIdConnClosedGracefully>, ClosedGracefully},
      {"stays silent past the read time-out", [&](TLoopbackServer& S) { S.Receive(9).Sleep(800); },
       IsA<EIdReadTimeout>, "Read timed out."},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LCase.Script(LServer);
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks4, LServer.Port());
    THandlerPtr LHandler = NewHandler(LSocks.get(), "127.0.0.1", 7);
    LHandler->SetReadTimeout(300);
    ExpectError([&] { LHandler->Open(); }, LCase.Kind, LCase.Message);
    LHandler->Close();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(Hex(LServer.Received()), Hex(LRequest));
  }
}

TEST(Socks4Connect, ACallersOpenWriteBufferStillLetsTheRequestLeave) {
  TLoopbackServer LServer;
  LServer.Receive(9).Send(B({0, 90, 0, 0, 0, 0, 0, 0}) + "GREETING\r\n").ReceiveUntil("\r\n");
  LServer.Start();
  TSocksPtr LSocks = NewSocks(svSocks4, LServer.Port());
  THandlerPtr LHandler = NewHandler(LSocks.get(), "127.0.0.1", 7);
  LHandler->SetReadTimeout(2000);
  // The caller starts buffering before the connection exists. If the SOCKS request were added to
  // this buffer and stayed there, the proxy would wait for it and the client for the reply until
  // the read time-out.
  LHandler->WriteBufferOpen();
  LHandler->Open();
  EXPECT_EQ(LHandler->ReadLn(), "GREETING");
  // The caller's buffering is left as it was.
  ASSERT_TRUE(LHandler->WriteBufferingActive());
  LHandler->WriteLn("later");
  // Closing the buffer sends "later". The script ends at that line break and not at the end of the
  // connection, so Wait can follow without a Close of the handler.
  LHandler->WriteBufferClose();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  // Skips the nine bytes of the request. What is left must be exactly the caller's line, with
  // nothing sent twice.
  EXPECT_EQ(LServer.Received().substr(9), "later\r\n");
}

TEST(Socks4Connect, ANameThatCannotBeResolvedSendsNothing) {
  TLookupSeam LSeam;  // knows no name
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  LServer.Start();
  TSocksPtr LSocks = NewSocks(svSocks4, LServer.Port());
  THandlerPtr LHandler = NewHandler(LSocks.get(), "nowhere.exitwatch.test", 80);
  // ExpectError is not used because the test fixes the class of the error and leaves its text
  // open.
  try {
    LHandler->Open();
    ADD_FAILURE() << "no exception";
  } catch (const EIdResolveError&) {
  }
  // The failure comes while the request is being made. Buffering must be off again on this path
  // too, or later writes of the handler would not leave.
  EXPECT_FALSE(LHandler->WriteBufferingActive());
  LHandler->Close();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LServer.Received(), "");
  EXPECT_EQ(GLookups, std::vector<std::string>{"nowhere.exitwatch.test"});
}

// ------------------------------------------------------------ privacy

TEST(SocksPrivacy, ANameReachesTheProxyAsTextAndIsNeverResolvedHere) {
  const std::string LName = "geo.exitwatch.test";
  // The name has 18 characters, which is the length byte after the type 3, and {0, 80} is the
  // port.
  const std::string LRequest = B({5, 1, 0, 3, 18}) + LName + B({0, 80});
  // The proxy maps the name: it grants the tunnel and then plays the
  // service behind it.
  TLoopbackServer LServer;
  LServer.Receive(3).Send(ChoseNone).Receive(LRequest.size()).Send(GrantedIPv4);
  LServer.Send("220 service ready\r\n").ReceiveUntil("\r\n").Send("250 got it\r\n").ReceiveToEnd();
  LServer.Start();

  // The seam would give a usable address. A client that resolved the name here would therefore
  // connect without an error, and the leak would show in the log and in the request bytes.
  TLookupSeam LSeam("192.0.2.99");
  // A second witness beside the log: the stack's own count of host lookups must be the same before
  // and after. It is read as a difference because earlier tests may have raised it.
  const std::uint64_t LLookupsBefore = TIdStack::HostByNameCount();
  TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
  // The handler gets no host here. The destination is set on TIdTCPClient, so the test covers the
  // way from the client's Host through the handler to the SOCKS request.
  THandlerPtr LHandler = NewHandler(LSocks.get());
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetIOHandler(LHandler.get());
  LClient->SetHost(LName);
  LClient->SetPort(80);
  LClient->SetReadTimeout(5000);
  LClient->Connect();
  EXPECT_EQ(LClient->GetIOHandler()->ReadLn(), "220 service ready");
  LClient->GetIOHandler()->WriteLn("HELLO");
  EXPECT_EQ(LClient->GetIOHandler()->ReadLn(), "250 got it");
  LClient->Disconnect();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();

  // The received bytes are split after the request. The first part must hold the name as text, the
  // second the client's own line, which shows that user data starts right behind the negotiation.
  EXPECT_EQ(Hex(LServer.Received().substr(0, 3 + LRequest.size())), Hex(GreetNone + LRequest));
  EXPECT_EQ(LServer.Received().substr(3 + LRequest.size()), "HELLO\r\n");
  EXPECT_TRUE(GLookups.empty());
  EXPECT_EQ(TIdStack::HostByNameCount(), LLookupsBefore);
}

// ------------------------------------------------------------ bind and listen

TEST(SocksBind, Socks4BindReportsTheListenerAndListenTheConnectedPeer) {
  const std::string LRequest = B({4, 2, 0, 21, 127, 0, 0, 1}) + "alice" + B({0});
  TLoopbackServer LServer;
  LServer.Receive(LRequest.size()).Send(B({0, 90, 0x04, 0x38, 192, 0, 2, 1}));
  // The second reply is held back until the test calls Signal, so the first Listen meets a silent
  // proxy for certain and not by luck of timing. The port is 0x30 * 256 + 0x39 = 12345.
  LServer.WaitSignal().Send(B({0, 90, 0x30, 0x39, 198, 51, 100, 7}) + "DATA\r\n").ReceiveToEnd();
  LServer.Start();
  TSocksPtr LSocks = NewSocks(svSocks4, LServer.Port());
  LSocks->SetUsername("alice");
  THandlerPtr LHandler = NewHandler(nullptr);
  // An unusual value, so that a read time-out changed during Bind and not put back would be
  // noticed below.
  LHandler->SetReadTimeout(1234);

  LSocks->Bind(LHandler.get(), "127.0.0.1", 21);
  TIdSocketHandle* LBinding = LHandler->GetBinding();
  // After a SOCKS 4 bind the listening address is read from the handle's own side, GetIP and
  // GetPort. The SOCKS 5 cases further down find it in the peer fields instead.
  EXPECT_EQ(LBinding->GetIP(), "192.0.2.1");
  EXPECT_EQ(LBinding->GetPort(), 1080);
  EXPECT_EQ(LHandler->GetReadTimeout(), 1234);

  // A silent proxy: false after the time-out, and nothing read.
  const auto LStart = TClock::now();
  // A time-out is an ordinary result here, not an exception. Nothing may be consumed, because the
  // next Listen has to find the second reply complete.
  EXPECT_FALSE(LSocks->Listen(LHandler.get(), 200));
  EXPECT_GE(TClock::now() - LStart, std::chrono::milliseconds(190));
  EXPECT_TRUE(LHandler->InputBufferIsEmpty());

  LServer.Signal();
  ASSERT_TRUE(LSocks->Listen(LHandler.get(), 5000));
  EXPECT_EQ(LBinding->GetPeerIP(), "198.51.100.7");
  EXPECT_EQ(LBinding->GetPeerPort(), 12345);
  EXPECT_EQ(LHandler->ReadLn(), "DATA");
  LHandler->Close();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(Hex(LServer.Received()), Hex(LRequest));
}

TEST(SocksBind, Socks5RepliesOfEveryAddressTypeAreConsumedToTheByte) {
  const std::string LRequest = B({5, 2, 0, 1, 127, 0, 0, 1, 0, 21});
  struct TPeer {
    std::string IP;
    std::uint16_t Port;
    TIdIPVersion IPVersion;
  };
  // Listener is what the handle shows after Bind, Connected what it shows after Listen. A change
  // from IPv4 to IPv6 between the replies must change the handle's IP version too. For the second
  // reply an unknown type such as 9 is read as sixteen address bytes.
  const struct {
    const char* Name;
    std::string First;
    TPeer Listener;
    std::string Second;
    TPeer Connected;
  } LCases[] = {
      {"IPv4, then IPv4",
       B({5, 0, 0, 1, 192, 0, 2, 1, 0x04, 0x38}),
       {"192.0.2.1", 1080, Id_IPv4},
       B({5, 0, 0, 1, 198, 51, 100, 7, 0x30, 0x39}),
       {"198.51.100.7", 12345, Id_IPv4}},
      {"a name, then IPv6",
       B({5, 0, 0, 3, 9}) + "localhost" + B({0x04, 0x38}),
       {"127.0.0.1", 1080, Id_IPv4},
       B({5, 0, 0, 4}) + IPv6Doc + B({0, 21}),
       {IPv6DocText, 21, Id_IPv6}},
      {"IPv6, then a name",
       B({5, 0, 0, 4}) + IPv6Doc + B({0x04, 0x38}),
       {IPv6DocText, 1080, Id_IPv6},
       B({5, 0, 0, 3, 9}) + "localhost" + B({0, 22}),
       {"127.0.0.1", 22, Id_IPv4}},
      {"IPv4, then an unknown type read as IPv6",
       B({5, 0, 0, 1, 192, 0, 2, 1, 0x04, 0x38}),
       {"192.0.2.1", 1080, Id_IPv4},
       B({5, 0, 0, 9}) + IPv6Doc + B({0, 23}),
       {IPv6DocText, 23, Id_IPv6}},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // Both replies in one send: the second then waits in the input buffer.
    LServer.Receive(3).Send(ChoseNone).Receive(LRequest.size());
    LServer.Send(LCase.First + LCase.Second + "DATA\r\n").ReceiveToEnd();
    LServer.Start();
    // The hook knows no name, yet "localhost" has to end as 127.0.0.1. The empty log at the end
    // shows that this address does not come from a lookup through the hook.
    TLookupSeam LSeam;
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
    THandlerPtr LHandler = NewHandler(nullptr);

    LSocks->Bind(LHandler.get(), "127.0.0.1", 21);
    TIdSocketHandle* LBinding = LHandler->GetBinding();
    EXPECT_EQ(LBinding->GetPeerIP(), LCase.Listener.IP);
    EXPECT_EQ(LBinding->GetPeerPort(), LCase.Listener.Port);
    EXPECT_EQ(LBinding->GetIPVersion(), LCase.Listener.IPVersion);
    // The second reply may already be in the handler's input buffer, so waiting on the socket
    // alone would miss it and return false after a second.
    ASSERT_TRUE(LSocks->Listen(LHandler.get(), 1000));
    // Listen overwrites the listener's address in the same peer fields. A caller that needs it
    // must read it between Bind and Listen.
    EXPECT_EQ(LBinding->GetPeerIP(), LCase.Connected.IP);
    EXPECT_EQ(LBinding->GetPeerPort(), LCase.Connected.Port);
    EXPECT_EQ(LBinding->GetIPVersion(), LCase.Connected.IPVersion);
    EXPECT_EQ(LHandler->ReadLn(), "DATA");
    LHandler->Close();
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(Hex(LServer.Received()), Hex(GreetNone + LRequest));
    EXPECT_TRUE(GLookups.empty());
  }
}

TEST(SocksBind, TheHandlersOwnProxyBindsWithoutATunnelAndStaysAttached) {
  const std::string LRequest = B({5, 2, 0, 1, 192, 0, 2, 5, 0, 21});
  TLoopbackServer LServer;
  LServer.Receive(3).Send(ChoseNone).Receive(LRequest.size()).Send(GrantedIPv4).ReceiveToEnd();
  LServer.Start();
  TSocksPtr LSettings = NewSocks(svSocks5, LServer.Port());
  THandlerPtr LHandler = NewHandler(LSettings.get());
  // The handler's private copy, owned by the handler.
  auto* LOwn = dynamic_cast<TIdSocksInfo*>(LHandler->TransparentProxyIfAny());
  ASSERT_NE(LOwn, nullptr);
  // The two objects must differ, otherwise the test would bind with a foreign proxy and miss the
  // case where the handler owns the proxy it binds with.
  ASSERT_NE(LOwn, LSettings.get());

  LOwn->Bind(LHandler.get(), "192.0.2.5", 21);
  // The same pointer is expected. Bind must neither replace the proxy it is called on nor let the
  // handler destroy it while the method is still running.
  EXPECT_EQ(LHandler->TransparentProxyIfAny(), LOwn);
  EXPECT_EQ(LOwn->GetVersion(), svSocks5);
  EXPECT_EQ(LHandler->GetBinding()->GetPeerPort(), 1080);
  LHandler->Close();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  // Straight to the server: the bind request is the first request.
  EXPECT_EQ(Hex(LServer.Received()), Hex(GreetNone + LRequest));
}

TEST(SocksBind, AnotherProxyObjectIsAttachedToTheHandlerAfterBinding) {
  TLoopbackServer LServer;
  LServer.Receive(3).Send(ChoseNone).Receive(10).Send(GrantedIPv4).ReceiveToEnd();
  LServer.Start();
  TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
  // The handler starts with a proxy at a port where nothing listens. If Bind went through that one
  // instead of LSocks, the connection would fail.
  TSocksPtr LOther = NewSocks(svSocks4, TLoopbackServer::UnusedPort());
  THandlerPtr LHandler = NewHandler(LOther.get());

  LSocks->Bind(LHandler.get(), "127.0.0.1", 21);
  // LSocks has no owner, so the handler now holds a private copy of it.
  auto* LHeld = dynamic_cast<TIdSocksInfo*>(LHandler->TransparentProxyIfAny());
  ASSERT_NE(LHeld, nullptr);
  EXPECT_NE(LHeld, LSocks.get());
  EXPECT_EQ(LHeld->GetVersion(), svSocks5);
  EXPECT_EQ(LHeld->GetPort(), LServer.Port());
  LHandler->Close();
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
}

TEST(SocksBind, FailedRepliesRaiseTheirErrors) {
  const struct {
    const char* Name;
    TSocksVersion Version;
    // The SOCKS 4 refusal sends just {0, 91}: Bind must decide from these two bytes and not wait
    // for the address. This also explains the two errors on a close: before the first two bytes it
    // is the plain connection error, inside the address it is NotResponding.
    std::function<void(TLoopbackServer&)> Script;
    TErrorKind Kind;
    const char* Message;
  } LCases[] = {
      {"SOCKS 5 refusal", svSocks5,
       [](TLoopbackServer& S) {
         S.Receive(3).Send(ChoseNone).Receive(10).Send(B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
       },
       IsA<EIdSocksServerCommandError>, CommandNotSupported},
      {"SOCKS 5 close before the reply", svSocks5,
       [](TLoopbackServer& S) { S.Receive(3).Send(ChoseNone).Receive(10).Close(); },
       IsA<EIdSocksServerRespondError>, NotResponding},
      {"SOCKS 5 close inside a bound name", svSocks5,
       [](TLoopbackServer& S) {
         S.Receive(3).Send(ChoseNone).Receive(10).Send(B({5, 0, 0, 3, 9}) + "local").Close();
       },
       IsA<EIdSocksServerRespondError>, NotResponding},
      {"SOCKS 5 unknown bound address type", svSocks5,
       [](TLoopbackServer& S) {
         S.Receive(3).Send(ChoseNone).Receive(10).Send(B({5, 0, 0, 7, 1, 2, 3, 4, 0, 21})).ReceiveToEnd();
       },
       IsA<EIdSocksUnknownError>, UnknownSocksError},
      {"SOCKS 4 refusal", svSocks4,
       [](TLoopbackServer& S) {
         S.Receive(9).Send(B({0, 91}));
       },
       IsA<EIdSocksRequestFailed>, RequestFailed},
      {"SOCKS 4 close before the reply", svSocks4, [](TLoopbackServer& S) { S.Receive(9).Close(); },
       IsA<EIdConnClosedGracefully>, ClosedGracefully},
      {"SOCKS 4 close inside the address", svSocks4,
       [](TLoopbackServer& S) {
         S.Receive(9).Send(B({0, 90, 0, 21})).Close();
       },
       IsA<EIdSocksServerRespondError>, NotResponding},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LCase.Script(LServer);
    LServer.Start();
    TSocksPtr LSocks = NewSocks(LCase.Version, LServer.Port());
    THandlerPtr LHandler = NewHandler(nullptr);
    ExpectError([&] { LSocks->Bind(LHandler.get(), "127.0.0.1", 21); }, LCase.Kind, LCase.Message);
    LHandler->Close();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

TEST(SocksBind, ADisabledProxyDoesNothing) {
  TSocksPtr LSocks = NewSocks(svNoSocks, TLoopbackServer::UnusedPort());
  THandlerPtr LHandler = NewHandler(nullptr);
  LSocks->Bind(LHandler.get(), "127.0.0.1", 21);
  // With svNoSocks, Bind returns without opening the handler and without an error, and Listen
  // reports that no peer came. A caller has to check Enabled() if it needs to know.
  EXPECT_FALSE(LHandler->GetOpened());
  EXPECT_FALSE(LSocks->Listen(LHandler.get(), 0));
}

// ------------------------------------------------------------ UDP

std::string Port16(std::uint16_t APort) {
  // High byte first, as in the replies: 1080 gives {4, 56}. The operands are promoted to int, so
  // they fit the list that B takes without narrowing.
  return B({APort >> 8, APort & 0xff});
}

TEST(SocksUDP, Socks4RefusesEveryUDPOperationWithoutTraffic) {
  // Declared before the handle and therefore destroyed after it, so the handle is released while
  // the stack user still exists.
  TStackUser LStack;
  TIdSocketHandle LHandle;
  LHandle.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  // The four operations are called on a handle with no association. The version must be checked
  // before anything else, which is why even CloseUDP raises the error and the receive does not
  // wait.
  const struct {
    const char* Name;
    std::function<void(TIdSocksInfo&)> Call;
  } LOperations[] = {
      {"OpenUDP", [&](TIdSocksInfo& P) { P.OpenUDP(&LHandle, "127.0.0.1", 53); }},
      {"CloseUDP", [&](TIdSocksInfo& P) { P.CloseUDP(&LHandle); }},
      {"SendToUDP", [&](TIdSocksInfo& P) { P.SendToUDP(&LHandle, "127.0.0.1", 53, Id_IPv4, Raw("x")); }},
      {"RecvFromUDP",
       [&](TIdSocksInfo& P) {
         TIdBytes LBuffer(16);
         std::string LIP;
         std::uint16_t LPort = 0;
         TIdIPVersion LVersion = Id_IPv4;
         P.RecvFromUDP(&LHandle, LBuffer, LIP, LPort, LVersion, 0);
       }},
  };
  for (TSocksVersion LVersion : {svSocks4, svSocks4A}) {
    // Nothing listens there: any attempt to reach it would fail otherwise.
    TSocksPtr LSocks = NewSocks(LVersion, TLoopbackServer::UnusedPort());
    for (const auto& LOperation : LOperations) {
      SCOPED_TRACE(std::string(LOperation.Name) + (LVersion == svSocks4 ? " 4" : " 4A"));
      ExpectError([&] { LOperation.Call(*LSocks); }, IsA<EIdSocksUDPNotSupportedBySOCKSVersion>,
                  "UDP is not support in this SOCKS version.");
    }
  }
  // The port is still 0, so no refused OpenUDP has connected the handle to a peer.
  EXPECT_EQ(LHandle.GetPeerPort(), 0);
}

const std::string Associate = B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});

// A UDP association whose control connection is a scripted server and whose
// relay is a real UDP socket on loopback; Open connects Handle to the relay.
struct TAssociation {
  TAssociation() {
    // The relay is named as 0.0.0.0: the client must use the server's own
    // address from the control connection.
    Control.Receive(3).Send(ChoseNone).Receive(Associate.size());
    // The relay's port goes into the reply when the script is built. Relay must therefore have its
    // port before this constructor body runs.
    Control.Send(B({5, 0, 0, 1, 0, 0, 0, 0}) + Port16(Relay.Port())).ReceiveToEnd();
    Control.Start();
    Socks = NewSocks(svSocks5, Control.Port());
    Handle.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  }
  // The ASSERT macros need a function that returns void. A failed one leaves Open but not the
  // calling test, which then goes on and fails at its own checks.
  void Open() {
    ASSERT_NE(Relay.Port(), 0);
    Socks->OpenUDP(&Handle);
    ASSERT_EQ(Handle.GetPeerIP(), "127.0.0.1");
    ASSERT_EQ(Handle.GetPeerPort(), Relay.Port());
  }
  // The relay hands ADatagram to the client.
  void Deliver(const std::string& ADatagram) { ASSERT_TRUE(Relay.SendTo(ADatagram, Handle.GetPort())); }

  // The order of the members matters. They are built from top to bottom, so Relay exists when the
  // constructor puts its port in the script, and destroyed from bottom to top, so Handle and Socks
  // go before the server, the relay and the stack user.
  TStackUser Stack;
  TUdpPeer Relay;
  TLoopbackServer Control;
  TSocksPtr Socks;
  TIdSocketHandle Handle;
};

// What one RecvFromUDP gave.
struct TReceived {
  // The start values differ from the result of an empty receive, which is 0, an empty address,
  // port 0 and IPv4. A field that the receive left alone would therefore show.
  int Count = -1;
  std::string Payload;
  std::string IP = "junk";
  std::uint16_t Port = 1;
  TIdIPVersion IPVersion = Id_IPv6;
};

TReceived ReceiveVia(TAssociation& A, int AMSec, std::size_t ABufferSize = 64) {
  TReceived LResult;
  TIdBytes LBuffer(ABufferSize);
  LResult.Count =
      A.Socks->RecvFromUDP(&A.Handle, LBuffer, LResult.IP, LResult.Port, LResult.IPVersion, AMSec);
  // Guards the range: with a count of 0 or less the payload stays empty and no iterator is moved
  // backwards.
  if (LResult.Count > 0) LResult.Payload.assign(LBuffer.begin(), LBuffer.begin() + LResult.Count);
  return LResult;
}

TEST(SocksUDP, AnAssociationRelaysDatagramsBothWays) {
  TAssociation A;
  A.Open();
  TUdpPeer& LRelay = A.Relay;
  TLoopbackServer& LServer = A.Control;
  TIdSocksInfo* LSocks = A.Socks.get();
  TIdSocketHandle& LHandle = A.Handle;
  const std::string& LAssociate = Associate;

  const struct {
    std::string Host;
    std::uint16_t Port;
    std::string Payload;
    std::string Datagram;
  } LOutgoing[] = {
      {"192.0.2.1", 53, "query", B({0, 0, 0, 1, 192, 0, 2, 1, 0, 53}) + "query"},
      {"dns.exitwatch.test", 53, "q", B({0, 0, 0, 3, 18}) + "dns.exitwatch.test" + B({0, 53}) + "q"},
      {"2001:db8::1", 9, "", B({0, 0, 0, 4}) + IPv6Doc + B({0, 9})},
  };
  {
    TLookupSeam LSeam;
    for (const auto& LCase : LOutgoing) {
      SCOPED_TRACE(LCase.Host);
      // Id_IPv4 is passed in every case, the IPv6 literal included. The type byte follows from the
      // text of the host, not from this argument.
      LSocks->SendToUDP(&LHandle, LCase.Host, LCase.Port, Id_IPv4, Raw(LCase.Payload));
      EXPECT_EQ(Hex(LRelay.Receive()), Hex(LCase.Datagram));
    }
    EXPECT_TRUE(GLookups.empty());
  }

  const std::string LFrom4 = B({0, 0, 0, 1, 192, 0, 2, 1, 0, 53});
  // The result is the payload alone, cut to the buffer: "0123456789" into four bytes gives the
  // count 4 and "0123". The sender comes from the header when that is complete. If it is cut
  // short, the count is 0 and the sender is the relay itself. A sender given by name is reported
  // as IPv4.
  const struct {
    const char* Name;
    std::string Datagram;
    size_t BufferSize;
    std::string IP;
    std::uint16_t Port;
    TIdIPVersion IPVersion;
    std::string Payload;
  } LIncoming[] = {
      {"an IPv4 sender", LFrom4 + "answer", 64, "192.0.2.1", 53, Id_IPv4, "answer"},
      {"a named sender", B({0, 0, 0, 3, 9}) + "peer.test" + B({0, 7}) + "hi", 64, "peer.test", 7, Id_IPv4,
       "hi"},
      {"an IPv6 sender", B({0, 0, 0, 4}) + IPv6Doc + B({0, 9}) + "v6", 64, IPv6DocText, 9, Id_IPv6, "v6"},
      {"an unknown type, read as IPv6", B({0, 0, 0, 9}) + IPv6Doc + B({0, 9}) + "u", 64, IPv6DocText, 9,
       Id_IPv6, "u"},
      {"a sender name of 0 bytes", B({0, 0, 0, 3, 0, 0, 5}) + "empty", 64, "", 5, Id_IPv4, "empty"},
      {"a payload longer than the buffer", LFrom4 + "0123456789", 4, "192.0.2.1", 53, Id_IPv4, "0123"},
      // The longest header (a 255-byte name) is longer than a small buffer
      // plus 200 bytes: received cut there, it would lose the payload.
      {"a 255-byte sender name and a small buffer",
       B({0, 0, 0, 3, 255}) + std::string(255, 'n') + B({0, 8}) + "payload", 4, std::string(255, 'n'), 8,
       Id_IPv4, "payl"},
      {"a header without payload", LFrom4, 64, "192.0.2.1", 53, Id_IPv4, ""},
      // Too short for a header: the sender stays the one the receive saw.
      {"four bytes", B({0, 0, 0, 1}), 64, "127.0.0.1", LRelay.Port(), Id_IPv4, ""},
      {"a cut IPv6 header", B({0, 0, 0, 4, 1, 2, 3, 4}), 64, "127.0.0.1", LRelay.Port(), Id_IPv4, ""},
      {"a cut name", B({0, 0, 0, 3, 9}) + "peer", 64, "127.0.0.1", LRelay.Port(), Id_IPv4, ""},
  };
  for (const auto& LCase : LIncoming) {
    SCOPED_TRACE(LCase.Name);
    ASSERT_TRUE(LRelay.SendTo(LCase.Datagram, LHandle.GetPort()));
    // The filler makes stray writes visible. After a payload of 6 bytes in a buffer of 64, the
    // other 58 must still be '#', and the buffer must not have been resized.
    TIdBytes LBuffer(LCase.BufferSize, '#');
    std::string LIP = "junk";
    std::uint16_t LPort = 1;
    TIdIPVersion LVersion = Id_IPv6;
    const int LCount = LSocks->RecvFromUDP(&LHandle, LBuffer, LIP, LPort, LVersion, 2000);
    EXPECT_EQ(LCount, static_cast<int>(LCase.Payload.size()));
    EXPECT_EQ(LBuffer.size(), LCase.BufferSize);
    EXPECT_EQ(Str(LBuffer).substr(0, LCase.Payload.size()), LCase.Payload);
    EXPECT_EQ(Str(LBuffer).substr(LCase.Payload.size()),
              std::string(LCase.BufferSize - LCase.Payload.size(), '#'));
    EXPECT_EQ(LIP, LCase.IP);
    EXPECT_EQ(LPort, LCase.Port);
    EXPECT_EQ(LVersion, LCase.IPVersion);
  }

  // Nothing comes: 0 and an empty sender.
  TIdBytes LBuffer(16);
  std::string LIP = "junk";
  std::uint16_t LPort = 1;
  TIdIPVersion LVersion = Id_IPv6;
  // A time-out gives 0 and not an exception. The count alone cannot tell it from a header without
  // payload, but the cleared address and port can.
  EXPECT_EQ(LSocks->RecvFromUDP(&LHandle, LBuffer, LIP, LPort, LVersion, 100), 0);
  EXPECT_EQ(LIP, "");
  EXPECT_EQ(LPort, 0);
  EXPECT_EQ(LVersion, Id_IPv4);

  // Closing ends the control connection, which ends the association.
  LSocks->CloseUDP(&LHandle);
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  // The control connection has carried the greeting and the associate request and nothing else.
  // The datagrams went over the UDP socket.
  EXPECT_EQ(Hex(LServer.Received()), Hex(GreetNone + LAssociate));
}

TEST(SocksUDP, AFailedAssociationClosesItsControlConnection) {
  const struct {
    const char* Name;
    // In the scripts that end with ReceiveToEnd, Wait can succeed only when the client closes its
    // side. That is how the test sees that a failed OpenUDP does not keep the control connection
    // open.
    std::function<void(TLoopbackServer&)> Script;
    TErrorKind Kind;
    const char* Message;
  } LCases[] = {
      {"refused",
       [](TLoopbackServer& S) {
         S.Receive(3).Send(ChoseNone).Receive(10).Send(B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
         // Ends only once the client has closed.
         S.ReceiveToEnd();
       },
       IsA<EIdSocksServerCommandError>, CommandNotSupported},
      {"half a reply",
       [](TLoopbackServer& S) {
         S.Receive(3).Send(ChoseNone).Receive(10).Send(B({5, 0, 0, 1, 0})).Sleep(200).Close();
       },
       IsA<EIdSocksServerRespondError>, NotResponding},
      {"an unknown relay address type",
       [](TLoopbackServer& S) {
         S.Receive(3).Send(ChoseNone).Receive(10).Send(B({5, 0, 0, 2, 127, 0, 0, 1, 0, 9})).ReceiveToEnd();
       },
       IsA<EIdSocksUnknownError>, UnknownSocksError},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TStackUser LStack;
    TLoopbackServer LServer;
    LCase.Script(LServer);
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
    TIdSocketHandle LHandle;
    LHandle.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
    ExpectError([&] { LSocks->OpenUDP(&LHandle); }, LCase.Kind, LCase.Message);
    // The handle must not be connected to a relay when the association has failed, so it can be
    // used for another attempt.
    EXPECT_EQ(LHandle.GetPeerPort(), 0);
    EXPECT_TRUE(LServer.Wait(4000)) << LServer.Error();
  }
}

// A datagram of the relay with FRAG AFrag from 192.0.2.1:53.
std::string Fragment(int AFrag, const std::string& APayload = "fragment") {
  // AFrag is the third byte, where a whole datagram has 0. The rest is a complete IPv4 header, so
  // the fragment number is the one reason to drop it.
  return B({0, 0, AFrag, 1, 192, 0, 2, 1, 0, 53}) + APayload;
}

TEST(SocksUDP, FragmentsAreDroppedAndTheReceiveWaitsOnForAWholeDatagram) {
  // The sender and port differ from those in Fragment. If the receive mixed the two datagrams, the
  // address or the port would give it away.
  const std::string LWhole = B({0, 0, 0, 1, 198, 51, 100, 7, 0, 7}) + "whole";
  const struct {
    const char* Name;
    std::vector<std::string> Fragments;
    int WholeAfterMs;  // the whole datagram comes this long after the fragments
  } LCases[] = {
      {"FRAG 1, then a whole datagram", {Fragment(1)}, 0},
      {"FRAG 0x80 (the last of a sequence), 0xff and 2", {Fragment(0x80), Fragment(0xff), Fragment(2)}, 0},
      // Three bytes: too short for a header, but the fragment number is there.
      {"a bare fragment head", {B({0, 0, 1})}, 0},
      {"the whole datagram 300 ms after the fragment", {Fragment(1)}, 300},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TAssociation A;
    A.Open();
    for (const std::string& LFragment : LCase.Fragments) A.Deliver(LFragment);
    std::thread LLater;
    if (LCase.WholeAfterMs > 0) {
      // The lambda refers to locals of this loop step, so the thread has to be joined before the
      // step ends. The join below stands ahead of the checks for that reason.
      LLater = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(LCase.WholeAfterMs));
        A.Relay.SendTo(LWhole, A.Handle.GetPort());
      });
    } else {
      A.Deliver(LWhole);
    }
    const auto LStart = TClock::now();
    // The time-out is well above the 300 ms delay. Dropping a fragment must make the receive wait
    // on for what is left of this time, not return 0 at once.
    const TReceived LReceived = ReceiveVia(A, 3000);
    const auto LElapsed = TClock::now() - LStart;
    if (LLater.joinable()) LLater.join();
    EXPECT_EQ(LReceived.Count, 5);
    EXPECT_EQ(LReceived.Payload, "whole");
    EXPECT_EQ(LReceived.IP, "198.51.100.7");
    EXPECT_EQ(LReceived.Port, 7);
    EXPECT_EQ(LReceived.IPVersion, Id_IPv4);
    // Allows ten percent for timer differences: 300 * 9 / 10 = 270 ms. In the cases without a
    // delay the bound is 0 and holds trivially.
    EXPECT_GE(LElapsed, std::chrono::milliseconds(LCase.WholeAfterMs * 9 / 10));
    // Nothing of the fragments is left for the next receive.
    EXPECT_EQ(ReceiveVia(A, 0).Count, 0);
  }
}

TEST(SocksUDP, AStreamOfFragmentsEndsInATimeOutWithinTheTimeGiven) {
  TAssociation A;
  A.Open();
  // One fragment every 20 ms, for longer than the receive may take; the
  // stream ends by itself, so a receive that waited on would end too.
  std::atomic<bool> LStop{false};
  std::thread LStream([&] {
    // At most 150 fragments, 20 ms apart, make about 3 s. That is longer than the 300 ms of the
    // receive and the 1500 ms limit around it, so the stream does not dry up before either of them
    // has passed.
    for (int i = 0; i < 150 && !LStop; ++i) {
      A.Relay.SendTo(Fragment(1), A.Handle.GetPort());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  TReceived LReceived;
  const auto LStart = TClock::now();
  // The receive has to measure its 300 ms from the start of the call. If each dropped fragment
  // started the time anew, a fragment every 20 ms would keep it waiting until the stream ended.
  const bool LInTime =
      ReturnsWithin(std::chrono::milliseconds(1500), [&] { LReceived = ReceiveVia(A, 300); });
  const auto LElapsed = TClock::now() - LStart;
  LStop = true;
  // The thread uses the association and the stop flag by reference, so it is stopped and joined
  // before the checks and before these locals go out of scope.
  LStream.join();
  EXPECT_TRUE(LInTime);
  EXPECT_GE(LElapsed, std::chrono::milliseconds(290));
  // The result of a receive that saw nothing.
  EXPECT_EQ(LReceived.Count, 0);
  EXPECT_EQ(LReceived.IP, "");
  EXPECT_EQ(LReceived.Port, 0);
  EXPECT_EQ(LReceived.IPVersion, Id_IPv4);
}

TEST(SocksUDP, ASilentProxyFailsTheAssociationWithinTheControlReadTimeout) {
  const struct {
    const char* Name;
    std::function<void(TLoopbackServer&)> Script;
  } LCases[] = {
      {"silent after the greeting", [](TLoopbackServer& S) { S.Receive(3).ReceiveToEnd(); }},
      {"silent after the associate request",
       [](TLoopbackServer& S) { S.Receive(3).Send(ChoseNone).Receive(Associate.size()).ReceiveToEnd(); }},
      {"silent inside the relay address",
       [](TLoopbackServer& S) {
         S.Receive(3).Send(ChoseNone).Receive(Associate.size()).Send(B({5, 0, 0, 1, 127})).ReceiveToEnd();
       }},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TStackUser LStack;
    TLoopbackServer LServer;
    LCase.Script(LServer);
    LServer.Start();
    TSocksPtr LSocks = NewSocks(svSocks5, LServer.Port());
    // OpenUDP gets a bare UDP handle and no IO handler whose read time-out could be set, so the
    // limit for the control connection is a setting of the proxy object.
    LSocks->SetUDPControlReadTimeout(300);
    TIdSocketHandle LHandle;
    LHandle.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
    const auto LStart = TClock::now();
    EXPECT_TRUE(ReturnsWithin(std::chrono::milliseconds(3000), [&] {
      ExpectError([&] { LSocks->OpenUDP(&LHandle); }, IsSocks<EIdSocksServerRespondError>, NotResponding);
    }));
    // Shows that the error came from the time-out and not from a connection that failed at once.
    // The outer limit of 3000 ms covers the opposite fault, waiting too long.
    EXPECT_GE(TClock::now() - LStart, std::chrono::milliseconds(290));
    EXPECT_EQ(LHandle.GetPeerPort(), 0);
    // The server's last step ends only when the control connection closes.
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

TEST(SocksUDP, ADisabledProxyOpensNothing) {
  TStackUser LStack;
  TSocksPtr LSocks = NewSocks(svNoSocks, TLoopbackServer::UnusedPort());
  TIdSocketHandle LHandle;
  LHandle.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  // Both calls must return quietly for a disabled proxy. The port has no listener, so an attempt
  // to open the control connection would raise an error and fail the test.
  LSocks->OpenUDP(&LHandle);
  LSocks->CloseUDP(&LHandle);
  EXPECT_EQ(LHandle.GetPeerPort(), 0);
}

}  // namespace
