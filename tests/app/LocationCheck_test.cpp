// The location check against a scripted SOCKS 5 peer on loopback, for what
// the real servers do not show byte by byte: the exact bytes the check
// sends, answers of every JSON kind, a proxy that stalls; and the checked
// geolocation settings, refused before anything is sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CliSupport.h"
#include "ExitCheck.h"
#include "IdStack.h"
#include "LocationCheckSupport.h"
#include "LoopbackServer.h"
#include "Settings.h"
#include "ShownText.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Failed;
using testsupport::Shown;
using testsupport::TGeoSettingsScope;
using testsupport::TRecordingView;

const std::string KHost = "svc.test.net";
const std::string KToken = "0123456789abcd";
const std::string KFromEnvHost = "the environment variable EXITWATCH_GEO_SERVICE_HOST";
const std::string KFromEnvToken = "the environment variable EXITWATCH_GEO_SERVICE_TOKEN";

// The SOCKS 5 exchange for a CONNECT to AHost:APort by name, as a proxy
// that grants it: the method choice, then the request and the success
// reply (bound to 127.0.0.1:80).
std::string SocksConnectRequest(const std::string& AHost, std::uint16_t APort) {
  return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(AHost.size()) + AHost +
         static_cast<char>(APort >> 8) + static_cast<char>(APort & 0xFF);
}
const std::string KSocksGranted("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);

std::string JsonAnswer(const std::string& ABody,
                       const std::string& AType = "application/json; charset=utf-8") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + AType + "\r\nContent-Length: " + std::to_string(ABody.size()) +
         "\r\n\r\n" + ABody;
}

// A SOCKS 5 proxy that grants the CONNECT to KHost:80, reads the request
// head, sends AAnswer and then waits for the check to close.
void ScriptAnswer(TLoopbackServer& AServer, const std::string& AAnswer) {
  AServer.Receive(3)
      .Send(std::string("\x05\x00", 2))
      .Receive(SocksConnectRequest(KHost, 80).size())
      .Send(KSocksGranted)
      .ReceiveUntil("\r\n\r\n")
      .Send(AAnswer)
      .ReceiveToEnd();
}

std::vector<std::string> CheckThrough(std::uint16_t ASocksPort, int AReadTimeout = 5000) {
  TRecordingView LView;
  LView.Record(detail::CheckExitLocationAt("127.0.0.1", ASocksPort, KGeoServicePort, AReadTimeout));
  return LView.Calls;
}

}  // namespace

// The bytes of one check: one method offered (none), the host sent as a
// name with port 80, then the request head in the order Host, Accept,
// User-Agent; the connection closed by the check when it is done.
TEST(LocationCheck, SendsTheRequestByNameThroughTheProxy) {
  TGeoSettingsScope LSettings;
  LSettings.Set(KHost, KToken);
  TLoopbackServer LServer;
  ScriptAnswer(LServer, JsonAnswer("{\"city\":\"Berlin\",\"country\":\"DE\"}"));
  const std::uint16_t LPort = LServer.Start();
  const std::uint64_t LLookups = TIdStack::HostByNameCount();
  EXPECT_EQ(Shown("Location: Berlin, DE"), CheckThrough(LPort));
  EXPECT_EQ(LLookups, TIdStack::HostByNameCount());
  // ReceiveToEnd ends only when the check has closed its side.
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(
      std::string("\x05\x01\x00", 3) + SocksConnectRequest(KHost, 80) +
          "GET /?token=0123456789abcd HTTP/1.1\r\n"
          "Host: svc.test.net\r\n"
          "Accept: application/json\r\n"
          "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/58.0.3029.110 Safari/537.36\r\n"
          "\r\n",
      LServer.Received());
}

// Answers of every kind: only an object gives a location; every other top
// value, and a text with none, is reported rather than shown as an empty
// location. The reader's own messages pass unchanged.
TEST(LocationCheck, AnswersOfEveryKind) {
  TGeoSettingsScope LSettings;
  LSettings.Set(KHost, KToken);
  const std::string KExpected = "; a JSON object with \"city\" and \"country\" was expected.";
  const std::string KEmpty = "The geolocation service's answer holds no JSON value" + KExpected;
  auto NotObject = [&](const std::string& AKind) {
    return Failed("The geolocation service's answer is a JSON " + AKind + KExpected);
  };
  struct TCase {
    std::string Body;
    std::vector<std::string> Expected;
  };
  const TCase LCases[] = {
      {"{\"country\":\"DE\",\"city\":\"Berlin\",\"zip\":10115}", Shown("Location: Berlin, DE")},
      // The reader stops after the first value.
      {"{\"city\":\"Berlin\",\"country\":\"DE\"} and more", Shown("Location: Berlin, DE")},
      // Names are matched exactly; other kinds give the default.
      {"{\"City\":\"Berlin\",\"country\":true}", Shown("Location: , ")},
      {"{\"city\":{\"name\":\"Berlin\"},\"country\":[\"DE\"]}", Shown("Location: , ")},
      {"{}", Shown("Location: , ")},
      {"", Failed(KEmpty)},
      {" \r\n /* nothing */ ", Failed(KEmpty)},
      {"[]", NotObject("array")},
      {"\"Berlin\"", NotObject("string")},
      {"42", NotObject("number")},
      {"false", NotObject("boolean")},
      {"null", NotObject("null")},
      {"{\"city\":\"Berlin\",\n\"city\":\"Paris\"}", Failed("Duplicate object member: \"city\"")},
      {"{\"city\":\"Berlin\",\n }", Failed("Error at line 2, Pos 2: Expected element name, got token \"}\"")},
      {"{\"city\":\"Berlin\"", Failed("Error at line 1, Pos 17: Unexpected EOF encountered.")},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Body);
    TLoopbackServer LServer;
    ScriptAnswer(LServer, JsonAnswer(LCase.Body));
    EXPECT_EQ(LCase.Expected, CheckThrough(LServer.Start()));
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

// A proxy that takes the connection and then says nothing holds the check
// only for the read time-out; it reports the SOCKS client's text for a
// proxy that does not answer. A service that stalls after the tunnel gives
// the read time-out's own text.
TEST(LocationCheck, StallsEndWithTheReadTimeOut) {
  TGeoSettingsScope LSettings;
  LSettings.Set(KHost, KToken);
  struct TCase {
    const char* Name;
    bool TunnelFirst;
    std::string Expected;
  };
  const TCase LCases[] = {
      {"proxy silent after the greeting", false, "Socks server did not respond."},
      {"service silent after the request", true, "Read timed out."},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.Receive(3);
    if (LCase.TunnelFirst)
      LServer.Send(std::string("\x05\x00", 2))
          .Receive(SocksConnectRequest(KHost, 80).size())
          .Send(KSocksGranted)
          .ReceiveUntil("\r\n\r\n");
    LServer.ReceiveToEnd();
    const std::uint16_t LPort = LServer.Start();
    const auto LStart = std::chrono::steady_clock::now();
    EXPECT_EQ(Failed(LCase.Expected), CheckThrough(LPort, 500));
    const auto LTook = std::chrono::steady_clock::now() - LStart;
    EXPECT_GE(LTook, 450ms);
    EXPECT_LT(LTook, 3s);
    // The check closed the connection when it gave up.
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

// A service or exit that sends too much, or too slowly, or interim replies
// without end, is refused: the answer is capped before the bytes past the
// cap are read, and the whole check has one deadline, the SOCKS
// negotiation included, however often the peer sends a byte.
TEST(LocationCheck, HostileAnswersAreBoundedInSizeAndTime) {
  TGeoSettingsScope LSettings;
  LSettings.Set(KHost, KToken);
  const std::string LTooLarge =
      "The geolocation service's answer is larger than 64 KiB; a location is well under 1 KiB.";
  const std::string LTooLate =
      "The check did not get the geolocation service's answer within 1 second(s) of its start (Tor's SOCKS "
      "negotiation included), so it gave up.";
  // A body of exactly the cap whose city is far longer than is shown.
  const std::string LPrefix = "{\"country\":\"DE\",\"city\":\"";
  const std::string LFull = LPrefix + std::string(KGeoAnswerMaxSize - LPrefix.size() - 2, 'a') + "\"}";
  auto Tunnel = [](TLoopbackServer& S) {
    S.Receive(3)
        .Send(std::string("\x05\x00", 2))
        .Receive(SocksConnectRequest(KHost, 80).size())
        .Send(KSocksGranted)
        .ReceiveUntil("\r\n\r\n");
  };
  auto Chunks = [](size_t ACount) {
    std::string LChunks;
    for (size_t i = 0; i < ACount; ++i) LChunks += "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    return LChunks;
  };
  struct TCase {
    const char* Name;
    std::function<void(TLoopbackServer&)> Script;
    std::vector<std::string> Expected;
    long MaxMs;
  };
  const TCase LCases[] = {
      {"a Content-Length of 2 GiB",
       [&](TLoopbackServer& S) {
         Tunnel(S);
         S.Send("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n{\"city\":").ReceiveToEnd();
       },
       Failed(LTooLarge), 3000},
      {"a chunked body past the cap",
       [&](TLoopbackServer& S) {
         Tunnel(S);
         S.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunks(5)).ReceiveToEnd();
       },
       Failed(LTooLarge), 3000},
      {"a body to the close past the cap",
       [&](TLoopbackServer& S) {
         Tunnel(S);
         S.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(KGeoAnswerMaxSize + 1, ' '))
             .ReceiveToEnd();
       },
       Failed(LTooLarge), 3000},
      {"an answer of exactly the cap",
       [&](TLoopbackServer& S) {
         Tunnel(S);
         S.Send(JsonAnswer(LFull)).ReceiveToEnd();
       },
       Shown("Location: " + std::string(KShownValueMaxLength, 'a') + "..., DE"), 3000},
      {"interim replies without end",
       [&](TLoopbackServer& S) {
         Tunnel(S);
         for (int i = 0; i < 12; ++i) S.Send("HTTP/1.1 100 Continue\r\n\r\n");
         S.ReceiveToEnd();
       },
       Failed("Too many interim (1xx) replies before the final reply (more than 10)"), 3000},
      // Each byte well within the read time-out, the whole far beyond the
      // deadline.
      {"a body a byte at a time",
       [&](TLoopbackServer& S) {
         Tunnel(S);
         S.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
         for (int i = 0; i < 20; ++i) S.Send("x").Sleep(150);
       },
       Failed(LTooLate), 2000},
      {"a SOCKS reply a byte at a time",
       [&](TLoopbackServer& S) {
         S.Receive(3).Send(std::string("\x05\x00", 2)).Receive(SocksConnectRequest(KHost, 80).size());
         for (char c : KSocksGranted) S.Send(std::string(1, c)).Sleep(250);
       },
       Failed(LTooLate), 2000},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LCase.Script(LServer);
    const std::uint16_t LPort = LServer.Start();
    const auto LStart = std::chrono::steady_clock::now();
    TRecordingView LView;
    LView.Record(detail::CheckExitLocationAt("127.0.0.1", LPort, KGeoServicePort, 5000, 1000));
    EXPECT_EQ(LCase.Expected, LView.Calls);
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, std::chrono::milliseconds(LCase.MaxMs));
  }
}

TEST(LocationCheck, NothingOnTheSocksPort) {
  TGeoSettingsScope LSettings;
  LSettings.Set(KHost, KToken);
  EXPECT_EQ(Failed("Socket Error # 111\r\nConnection refused."), CheckThrough(TLoopbackServer::UnusedPort()));
}

// A setting that could change the request's structure is refused before a
// byte is sent, naming the setting and its source but never its value.
TEST(LocationCheck, BadSettingsAreRefusedBeforeConnecting) {
  TGeoSettingsScope LSettings;
  struct TCase {
    std::string Host;
    std::string Token;
    std::string Message;
    std::string Secret;  // must not appear in the message
  };
  const std::string KHostTail = ". Give only the service's host name, such as geo.example.org.";
  auto BadHost = [&](const std::string& AReason) {
    return "GeoServiceHost from " + KFromEnvHost + " is not a host name: " + AReason + KHostTail;
  };
  auto BadToken = [&](const std::string& AReason) {
    return "GeoServiceToken from " + KFromEnvToken + " is not 14 lowercase hexadecimal digits: " + AReason +
           ".";
  };
  const TCase LCases[] = {
      {"http://svc.test.net", KToken, BadHost("it starts with a scheme such as http://"), "svc.test"},
      {"me@svc.test.net", KToken, BadHost("it holds user information (an @)"), "svc.test"},
      {"svc.test.net/other", KToken, BadHost("it holds a path, query or fragment (a /, ? or #)"), "svc.test"},
      {"svc.test.net?token=1", KToken, BadHost("it holds a path, query or fragment (a /, ? or #)"),
       "svc.test"},
      {"svc.test.net#x", KToken, BadHost("it holds a path, query or fragment (a /, ? or #)"), "svc.test"},
      {"svc.test.net:8080", KToken,
       BadHost(
           "it holds a colon, as a port does; the service is asked on the port of GeoServiceScheme (80 for "
           "http, 443 for https)"),
       "svc.test"},
      {"svc.test.net extra", KToken, BadHost("it holds a blank"), "svc.test"},
      {"svc.test.net\t", KToken, BadHost("it holds a blank"), "svc.test"},
      {"svc.test.net\r\nX-Evil: 1", KToken, BadHost("it holds a control character"), "svc.test"},
      {"svc.test.net\x7f", KToken, BadHost("it holds a control character"), "svc.test"},
      {"m\xC3\xBCnchen.test", KToken,
       BadHost("it holds a character other than an ASCII letter, digit, hyphen or dot (an internationalised "
               "name goes in its xn-- form)"),
       "nchen.test"},
      {"svc_1.test.net", KToken,
       BadHost("it holds a character other than an ASCII letter, digit, hyphen or dot (an internationalised "
               "name goes in its xn-- form)"),
       "svc_1"},
      {"svc..test.net", KToken,
       BadHost("it has an empty label (a dot at its start or end, or two dots in a row)"), "svc.."},
      {".svc.test.net", KToken,
       BadHost("it has an empty label (a dot at its start or end, or two dots in a row)"), ".svc"},
      {"svc.test.net.", KToken,
       BadHost("it has an empty label (a dot at its start or end, or two dots in a row)"), "svc.test"},
      {"-svc.test.net", KToken, BadHost("a label starts or ends with a hyphen"), "-svc"},
      {"svc-.test.net", KToken, BadHost("a label starts or ends with a hyphen"), "svc-"},
      {std::string(64, 'a') + ".test", KToken, BadHost("it has a label of more than 63 characters"),
       std::string(64, 'a')},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       KToken, BadHost("it is longer than 253 characters"), std::string(62, 'd')},
      {KHost, "0123456789ABCD", BadToken("it holds upper-case letters"), "0123456789"},
      {KHost, "0123456789abc", BadToken("it is shorter"), "0123456789"},
      {KHost, "0123456789abcde", BadToken("it is longer"), "0123456789"},
      {KHost, "0123456789abcg", BadToken("it holds a character other than 0-9 and a-f"), "0123456789"},
      {KHost, "0123456789abcd&x=1", BadToken("it holds a character other than 0-9 and a-f"), "0123456789"},
      {KHost, " 0123456789abcd", BadToken("it holds a character other than 0-9 and a-f"), "0123456789"},
      {"", KToken,
       "GeoServiceHost is not set: " + KFromEnvHost +
           " gives no value. Set it to the geolocation service's host name, in the environment variable "
           "EXITWATCH_GEO_SERVICE_HOST or as a line \"GeoServiceHost=geo.example.org\" in the settings "
           "file " +
           LSettings.FileName() + ".",
       KToken},
      {KHost, "",
       "GeoServiceToken is not set: " + KFromEnvToken +
           " gives no value. Set it to the service's access token of 14 lowercase hexadecimal digits, in the "
           "environment variable EXITWATCH_GEO_SERVICE_TOKEN or as a line \"GeoServiceToken=...\" in the "
           "settings file " +
           LSettings.FileName() + " (readable by its owner only).",
       KHost},
  };
  TLoopbackServer LServer;
  const std::uint16_t LPort = LServer.Start();
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Host + " / " + LCase.Token);
    LSettings.Set(LCase.Host, LCase.Token);
    const std::vector<std::string> LCalls = CheckThrough(LPort);
    EXPECT_EQ(Failed(LCase.Message), LCalls);
    ASSERT_EQ(1u, LCalls.size());
    EXPECT_EQ(std::string::npos, LCalls[0].find(LCase.Secret));
  }
  EXPECT_EQ(0, LServer.AcceptedCount()) << "something was sent for a refused setting";
}

// Values from the settings file are checked the same way, and the message
// names the file; a setting found nowhere says where to put it.
TEST(LocationCheck, SettingsFromTheFileAreCheckedAndNamed) {
  TGeoSettingsScope LSettings;
  const std::string KFile = "settings file " + LSettings.FileName();
  TLoopbackServer LServer;
  const std::uint16_t LPort = LServer.Start();
  EXPECT_EQ(Failed("GeoServiceHost is not set: " + KFile +
                   " gives no value. Set it to the geolocation service's host name, in the environment "
                   "variable EXITWATCH_GEO_SERVICE_HOST or as a line \"GeoServiceHost=geo.example.org\" in "
                   "the settings file " +
                   LSettings.FileName() + "."),
            CheckThrough(LPort));
  LSettings.WriteFile("GeoServiceHost=svc.test.net:81\nGeoServiceToken=" + KToken + "\n");
  EXPECT_EQ(
      Failed("GeoServiceHost from " + KFile +
             " is not a host name: it holds a colon, as a port does; the service is asked on the port of "
             "GeoServiceScheme (80 for http, 443 for https). "
             "Give only the service's host name, such as geo.example.org."),
      CheckThrough(LPort));
  LSettings.WriteFile("GeoServiceHost=svc.test.net\nGeoServiceToken=0123456789abcdX\n");
  EXPECT_EQ(Failed("GeoServiceToken from " + KFile +
                   " is not 14 lowercase hexadecimal digits: it holds a character other than 0-9 and a-f."),
            CheckThrough(LPort));
  EXPECT_EQ(0, LServer.AcceptedCount());
  // Good values from the file reach the proxy.
  LSettings.WriteFile("GeoServiceHost=svc.test.net\nGeoServiceToken=" + KToken + "\n");
  TLoopbackServer LProxy;
  ScriptAnswer(LProxy, JsonAnswer("{\"city\":\"Oslo\",\"country\":\"NO\"}"));
  EXPECT_EQ(Shown("Location: Oslo, NO"), CheckThrough(LProxy.Start()));
  EXPECT_TRUE(LProxy.Wait()) << LProxy.Error();
}

namespace {

// A SOCKS 5 proxy on [::1] for one connection, which LoopbackServer (IPv4
// only) cannot be: grants the CONNECT, reads the request head, answers with
// AAnswer and records what it received until the check closed.
class TIPv6SocksPeer {
 public:
  explicit TIPv6SocksPeer(std::string AAnswer) : FAnswer(std::move(AAnswer)) {
    FListener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 LAddr{};
    LAddr.sin6_family = AF_INET6;
    LAddr.sin6_addr = in6addr_loopback;
    socklen_t LLength = sizeof LAddr;
    if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
        listen(FListener, 1) != 0 ||
        getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLength) != 0)
      return;
    FPort = ntohs(LAddr.sin6_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TIPv6SocksPeer() {
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) close(FListener);
  }
  TIPv6SocksPeer(const TIPv6SocksPeer&) = delete;
  TIPv6SocksPeer& operator=(const TIPv6SocksPeer&) = delete;

  std::uint16_t Port() const { return FPort; }
  // What the peer received; valid once the check has returned.
  std::string Received() {
    if (FThread.joinable()) FThread.join();
    return FReceived;
  }

 private:
  // Reads until AUntil holds or the peer closed; every wait bounded.
  template <class TUntil>
  bool ReceiveUntil(int AFd, TUntil AUntil) {
    while (!AUntil()) {
      pollfd LPoll{AFd, POLLIN, 0};
      if (poll(&LPoll, 1, 5000) != 1) return false;
      char LBuffer[1024];
      const ssize_t LRead = recv(AFd, LBuffer, sizeof LBuffer, 0);
      if (LRead <= 0) return false;
      FReceived.append(LBuffer, static_cast<size_t>(LRead));
    }
    return true;
  }
  void Serve() {
    pollfd LPoll{FListener, POLLIN, 0};
    if (poll(&LPoll, 1, 5000) != 1) return;
    const int LFd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (LFd < 0) return;
    const std::string LRequest = SocksConnectRequest(KHost, 80);
    if (ReceiveUntil(LFd, [&] { return FReceived.size() >= 3; })) {
      send(LFd, "\x05\x00", 2, MSG_NOSIGNAL);
      if (ReceiveUntil(LFd, [&] { return FReceived.size() >= 3 + LRequest.size(); })) {
        send(LFd, KSocksGranted.data(), KSocksGranted.size(), MSG_NOSIGNAL);
        if (ReceiveUntil(LFd, [&] { return FReceived.find("\r\n\r\n") != std::string::npos; })) {
          send(LFd, FAnswer.data(), FAnswer.size(), MSG_NOSIGNAL);
          ReceiveUntil(LFd, [] { return false; });
        }
      }
    }
    close(LFd);
  }

  std::string FAnswer;
  int FListener = -1;
  std::uint16_t FPort = 0;
  std::string FReceived;
  std::thread FThread;
};

}  // namespace

// The program's check reaches Tor's SOCKS port at an IPv6 TorSocksAddress
// with the same bytes as over IPv4.
TEST(LocationCheck, ProgramCheckReachesAnIPv6SocksAddress) {
  TGeoSettingsScope LSettings;
  LSettings.Set(KHost, KToken);
  TIPv6SocksPeer LPeer(JsonAnswer("{\"city\":\"Oslo\",\"country\":\"NO\"}"));
  ASSERT_NE(0, LPeer.Port()) << "no IPv6 loopback here: " << std::strerror(errno);
  LSettings.SetSocksAddress("[::1]:" + std::to_string(LPeer.Port()));
  TRecordingView LView;
  LView.Record(CheckExit());
  EXPECT_EQ(Shown("Location: Oslo, NO"), LView.Calls);
  const std::string LReceived = LPeer.Received();
  EXPECT_EQ(std::string("\x05\x01\x00", 3) + SocksConnectRequest(KHost, 80) + "GET /?token=" + KToken +
                " HTTP/1.1\r\n",
            LReceived.substr(0, LReceived.find("\r\n") + 2));
}

TEST(GeoServiceSettings, HostNamesAndTokens) {
  const std::string LLongest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(253u, LLongest.size());
  for (const std::string& LGood :
       {std::string("localhost"), std::string("geo.example.org"), std::string("GEO.Example.ORG"),
        std::string("a-b.c0"), std::string("xn--mnchen-3ya.test"), std::string(63, 'x') + ".test", LLongest})
    EXPECT_TRUE(IsHostName(LGood)) << LGood;
  for (const std::string& LBad : {std::string(""), std::string("."), std::string("a..b"), std::string("a b"),
                                  std::string("a:80"), std::string("[::1]"), LLongest + "d"})
    EXPECT_FALSE(IsHostName(LBad)) << LBad;
  EXPECT_TRUE(IsGeoServiceToken("0123456789abcd"));
  EXPECT_TRUE(IsGeoServiceToken("ffffffffffffff"));
  for (const char* LBad : {"", "0123456789abc", "0123456789abcde", "0123456789abcD", "0123456789abc-"})
    EXPECT_FALSE(IsGeoServiceToken(LBad)) << LBad;
}

// The answer is decoded by its charset into UTF-8 text, without a charset as
// UTF-8, and an escape gives the same text as the raw character; a byte that
// is not valid in the charset becomes U+FFFD. The window's text, the command
// line's and its JSON carry the same city.
TEST(LocationCheck, AnswersAreDecodedByTheirCharsetIntoTheSameText) {
  const std::string KUtf8 = "application/json; charset=utf-8";
  const std::string KLatin1 = "application/json; charset=iso-8859-1";
  const std::string KNone = "application/json";
  const std::string KZuerich = "Z\xC3\xBCrich";
  const std::string KSaoPaulo = "S\xC3\xA3o Paulo";
  const std::string KMuenchen = "M\xC3\xBCnchen";
  const std::string KTokyo = "\xE6\x9D\xB1\xE4\xBA\xAC";
  const std::string KBear = "Berlin \xF0\x9F\x90\xBB";  // U+1F43B, outside the BMP
  const std::string KReplacement = "\xEF\xBF\xBD";
  struct TCase {
    const char* Name;
    std::string Type;
    std::string City;  // as the service writes it inside the JSON string
    std::string Expected;
  };
  const TCase LCases[] = {
      {"utf-8", KUtf8, KZuerich, KZuerich},
      {"utf-8", KUtf8, KSaoPaulo, KSaoPaulo},
      {"utf-8", KUtf8, KMuenchen, KMuenchen},
      {"utf-8", KUtf8, KTokyo, KTokyo},
      {"utf-8", KUtf8, KBear, KBear},
      {"no charset", KNone, KZuerich, KZuerich},
      {"no charset", KNone, KTokyo, KTokyo},
      {"no charset", KNone, KBear, KBear},
      {"charset in capitals", "application/json; charset=UTF-8", KSaoPaulo, KSaoPaulo},
      {"iso-8859-1", KLatin1, "Z\xFCrich", KZuerich},
      {"iso-8859-1", KLatin1, "S\xE3o Paulo", KSaoPaulo},
      // The bytes of UTF-8 read as Latin-1 are two letters each, as sent.
      {"utf-8 sent as iso-8859-1", KLatin1, KZuerich, "Z\xC3\x83\xC2\xBCrich"},
      {"escapes", KUtf8, "Z\\u00fcrich", KZuerich},
      {"escapes", KUtf8, "S\\u00e3o Paulo", KSaoPaulo},
      {"escapes", KNone, "M\\u00FCnchen", KMuenchen},
      {"escapes", KUtf8, "\\u6771\\u4eac", KTokyo},
      {"escaped surrogate pair", KUtf8, "Berlin \\ud83d\\udc3b", KBear},
      {"escaped lone surrogate", KUtf8, "Berlin \\ud83d", "Berlin " + KReplacement},
      {"invalid byte", KUtf8, "Z\xFCrich", "Z" + KReplacement + "rich"},
      {"invalid byte without charset", KNone, "M\xFCnchen", "M" + KReplacement + "nchen"},
      // One U+FFFD per byte that starts no well-formed sequence, as the
      // library's UTF-8 decoder gives for every other charset.
      {"cut-off sequence", KUtf8, "\xE6\x9D" + std::string("x"), KReplacement + KReplacement + "x"},
      {"byte beyond us-ascii", "application/json; charset=us-ascii", "Z\xFCrich",
       "Z" + KReplacement + "rich"},
  };
  testsupport::TCliEnvironment LEnvironment;
  LEnvironment.GeoService(KHost, KToken);
  const std::uint16_t LUnused = TLoopbackServer::UnusedPort();
  LEnvironment.ControlPort(LUnused);
  const std::string KTorError = "\"tor_error\":\"" + testsupport::ControlRefused(LUnused) + "\"";
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(std::string(LCase.Name) + ": " + LCase.City);
    const std::string LAnswer =
        JsonAnswer("{\"city\":\"" + LCase.City + "\",\"country\":\"XX\"}", LCase.Type);
    const std::string LLocation = "Location: " + LCase.Expected + ", XX";

    TLoopbackServer LWindow;
    ScriptAnswer(LWindow, LAnswer);
    EXPECT_EQ(Shown(LLocation), CheckThrough(LWindow.Start()));
    EXPECT_TRUE(LWindow.Wait()) << LWindow.Error();

    TLoopbackServer LText;
    ScriptAnswer(LText, LAnswer);
    LEnvironment.SocksPort(LText.Start());
    const peers::TProcessRun LTextRun = testsupport::RunCliHere({"check"}, TCheckTargets());
    EXPECT_EQ(0, LTextRun.ExitCode) << LTextRun.Err;
    EXPECT_EQ(LLocation + "\n", LTextRun.Out);
    EXPECT_TRUE(LText.Wait()) << LText.Error();

    TLoopbackServer LJson;
    ScriptAnswer(LJson, LAnswer);
    LEnvironment.SocksPort(LJson.Start());
    const peers::TProcessRun LJsonRun = testsupport::RunCliHere({"check", "--json"}, TCheckTargets());
    EXPECT_EQ(0, LJsonRun.ExitCode) << LJsonRun.Err;
    EXPECT_EQ(
        "{\"source\":\"service\",\"city\":\"" + LCase.Expected + "\",\"country\":\"XX\"," + KTorError + "}\n",
        LJsonRun.Out);
    EXPECT_TRUE(LJson.Wait()) << LJson.Error();
  }
}
