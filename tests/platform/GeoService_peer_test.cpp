// The geolocation stand-in of tests/peers answers each token as its table
// says, byte for byte, over a plain loopback socket (no library code); maps
// source addresses to cities; logs each request; and is gone once stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Peers.h"

using namespace std::chrono_literals;
using namespace peers;

namespace {

// One request on a fresh connection from ASource (an address of
// 127.0.0.0/8): what came back until the server closed or ATimeout passed.
struct TExchange {
  // Head and body stay in one string, in arrival order, so a test can compare the whole answer in
  // a single check.
  std::string Received;
  bool Closed = false;  // the server closed; false: the time ran out
  // The port the kernel chose for this side, in host byte order. The log check of the
  // source-address test looks for it.
  uint16_t LocalPort = 0;
  // Empty when socket, bind, connect and send all succeeded. On a failure Exchange returns at
  // once, so Received is then empty and Closed is false.
  std::string Error;
};

// Sends the whole request on a blocking socket, then collects bytes with poll and recv until the
// peer closes or the deadline passes. ATimeout covers only the reading, because the deadline is
// set after the last byte was sent.
TExchange Exchange(uint16_t APort, const std::string& ARequest, const std::string& ASource = "127.0.0.1",
                   std::chrono::milliseconds ATimeout = 5s) {
  TExchange LResult;
  const int LFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (LFd < 0) {
    LResult.Error = std::string("socket: ") + std::strerror(errno);
    return LResult;
  }
  // The port stays 0, which lets bind pick a free one while the source address is fixed.
  sockaddr_in LLocal{};
  LLocal.sin_family = AF_INET;
  inet_pton(AF_INET, ASource.c_str(), &LLocal.sin_addr);
  sockaddr_in LPeer{};
  LPeer.sin_family = AF_INET;
  LPeer.sin_port = htons(APort);
  inet_pton(AF_INET, "127.0.0.1", &LPeer.sin_addr);
  // The bind has to come first, or the kernel would choose the source address in connect. If it
  // fails, connect is not tried and errno still belongs to the bind.
  if (::bind(LFd, reinterpret_cast<sockaddr*>(&LLocal), sizeof LLocal) != 0 ||
      ::connect(LFd, reinterpret_cast<sockaddr*>(&LPeer), sizeof LPeer) != 0) {
    // The text is built before close, which may overwrite errno.
    LResult.Error = std::string("bind/connect: ") + std::strerror(errno);
    ::close(LFd);
    return LResult;
  }
  // LLocal still holds port 0 from before the bind; this call fills in the real one.
  socklen_t LLength = sizeof LLocal;
  ::getsockname(LFd, reinterpret_cast<sockaddr*>(&LLocal), &LLength);
  LResult.LocalPort = ntohs(LLocal.sin_port);
  size_t LSent = 0;
  while (LSent < ARequest.size()) {
    // A send may take only part of the data, so the loop goes on from the offset reached.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE would end
    // the whole test program.
    const ssize_t N = ::send(LFd, ARequest.data() + LSent, ARequest.size() - LSent, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      LResult.Error = std::string("send: ") + std::strerror(errno);
      ::close(LFd);
      return LResult;
    }
    LSent += static_cast<size_t>(N);
  }
  const auto LDeadline = std::chrono::steady_clock::now() + ATimeout;
  char LBuf[4096];
  for (;;) {
    // The time left is worked out anew in each round from one fixed deadline, so a peer that sends
    // slowly cannot stretch the wait. The cast cuts off fractions: less than 1 ms left becomes 0
    // and ends the loop with Closed still false.
    const auto LLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
    if (LLeft.count() <= 0) break;
    pollfd LPoll{LFd, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the top, where the time left decides.
    if (::poll(&LPoll, 1, static_cast<int>(LLeft.count())) <= 0) continue;
    const ssize_t N = ::recv(LFd, LBuf, sizeof LBuf, 0);
    if (N < 0 && errno == EINTR) continue;
    // Zero is an orderly close. A failed recv, such as a reset connection, counts as closed too
    // and keeps the bytes received so far.
    if (N <= 0) {
      LResult.Closed = true;
      break;
    }
    LResult.Received.append(LBuf, static_cast<size_t>(N));
  }
  ::close(LFd);
  return LResult;
}

// ATarget goes in unencoded, so a case can send a repeated parameter or none at all. The Host
// header is only text; Exchange picks the address to connect to.
std::string Get(const std::string& ATarget) {
  return "GET " + ATarget + " HTTP/1.1\r\nHost: geo.example\r\nAccept: */*\r\n\r\n";
}

std::string TokenRequest(const char* AToken) {
  return Get(std::string("/?token=") + AToken);
}

// The length counts bytes, not characters: the body with "München" has 33 characters but announces
// 34, because the ü takes two bytes in UTF-8.
std::string Answer(const std::string& AStatus, const std::string& AType, const std::string& ABody) {
  return "HTTP/1.1 " + AStatus + "\r\nContent-Type: " + AType +
         "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\nConnection: close\r\n\r\n" + ABody;
}

const std::string JsonType = "application/json; charset=utf-8";
// 32 bytes long; the cut-off test relies on this when it removes 16.
const std::string CityCountry = "{\"city\":\"Berlin\",\"country\":\"DE\"}";

// A map file for the source-address token, removed at the end.
class TMapFile {
 public:
  explicit TMapFile(const std::string& AText) {
    // A writable array, because mkstemp replaces the six X in place. It also creates the file, so
    // the name is taken from then on.
    char LName[] = "/tmp/exitwatch-geomap.XXXXXX";
    const int LFd = ::mkstemp(LName);
    if (LFd >= 0) ::close(LFd);
    FPath = LName;
    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // file before a service is started with the path.
    std::ofstream(FPath, std::ios::binary) << AText;
  }
  ~TMapFile() { ::unlink(FPath.c_str()); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

}  // namespace

TEST(GeoServicePeer, AnswersEachTokenByteForByte) {
  TGeoServicePeer LService;
  struct TCase {
    std::string Request;
    std::string Expected;
  };
  using G = TGeoServicePeer;
  // The refusals show what counts as a token: 14 lower-case hex digits that are not in the table
  // give 403, while upper-case letters, 13 digits, a missing token or the same token twice give
  // 400. A wrong path or method is refused even with a known token.
  const std::vector<TCase> LCases = {
      {TokenRequest(G::TokenCityAndCountry), Answer("200 OK", JsonType, CityCountry)},
      {TokenRequest(G::TokenNoCity), Answer("200 OK", JsonType, "{\"country\":\"DE\"}")},
      {TokenRequest(G::TokenCountryNull),
       Answer("200 OK", JsonType, "{\"city\":\"Berlin\",\"country\":null}")},
      {TokenRequest(G::TokenCountryNumber),
       Answer("200 OK", JsonType, "{\"city\":\"Berlin\",\"country\":49}")},
      {TokenRequest(G::TokenNonAscii),
       Answer("200 OK", JsonType, "{\"city\":\"M\xC3\xBCnchen\",\"country\":\"DE\"}")},
      {TokenRequest(G::TokenOutsideBmp),
       Answer("200 OK", JsonType, "{\"city\":\"Berlin \xF0\x9F\x90\xBB\",\"country\":\"DE\"}")},
      {TokenRequest(G::TokenHtml), Answer("200 OK", "text/html; charset=utf-8",
                                          "<!DOCTYPE html>\n<html><head><title>Welcome</title></head>"
                                          "<body><p>Nothing to see here.</p></body></html>\n")},
      {TokenRequest(G::TokenNotFound), Answer("404 Not Found", JsonType, "{\"error\":\"not found\"}")},
      {TokenRequest(G::TokenServerError),
       Answer("500 Internal Server Error", "text/plain; charset=utf-8", "internal error\n")},
      {TokenRequest(G::TokenEmpty), Answer("200 OK", JsonType, "")},
      {TokenRequest(G::TokenArray), Answer("200 OK", JsonType, "[" + CityCountry + "]")},
      {TokenRequest(G::TokenNoCharset),
       Answer("200 OK", "application/json", "{\"city\":\"M\xC3\xBCnchen\",\"country\":\"DE\"}")},
      {TokenRequest(G::TokenEscaped),
       Answer("200 OK", JsonType, "{\"city\":\"M\\u00fcnchen\",\"country\":\"DE\"}")},
      // Tokens and requests outside the table.
      {TokenRequest("0123456789abcd"), Answer("403 Forbidden", JsonType, "{\"error\":\"unknown token\"}")},
      {TokenRequest("0123456789ABCD"), Answer("400 Bad Request", JsonType, "{\"error\":\"invalid token\"}")},
      {TokenRequest("0000000000001"), Answer("400 Bad Request", JsonType, "{\"error\":\"invalid token\"}")},
      {Get("/?token=00000000000001&token=00000000000001"),
       Answer("400 Bad Request", JsonType, "{\"error\":\"invalid token\"}")},
      {Get("/"), Answer("400 Bad Request", JsonType, "{\"error\":\"invalid token\"}")},
      {Get("/json?token=00000000000001"), Answer("404 Not Found", JsonType, "{\"error\":\"no such path\"}")},
      {"POST /?token=00000000000001 HTTP/1.1\r\nHost: geo.example\r\nContent-Length: 0\r\n\r\n",
       Answer("405 Method Not Allowed", JsonType, "{\"error\":\"method not allowed\"}")},
  };
  for (const auto& C : LCases) {
    const TExchange LGot = Exchange(LService.Port(), C.Request);
    EXPECT_EQ("", LGot.Error);
    EXPECT_TRUE(LGot.Closed) << C.Request;
    EXPECT_EQ(C.Expected, LGot.Received) << C.Request;
  }
  // Each request left one line in the log, in order.
  const std::string LLog = LService.ReadLog();
  // Each search starts at the previous hit, which checks the order as well. After a miss LAt is
  // npos, so the searches that follow fail too and the first failure is the telling one.
  size_t LAt = 0;
  for (const char* LLine : {" city-country GET /?token=00000000000001 HTTP/1.1\n",
                            " escaped GET /?token=00000000000010 HTTP/1.1\n",
                            " unknown-token GET /?token=0123456789abcd HTTP/1.1\n",
                            " no-such-path GET /json?token=", " method-not-allowed POST /?token="}) {
    LAt = LLog.find(LLine, LAt);
    EXPECT_NE(std::string::npos, LAt) << LLine << "\nin the log:\n" << LLog;
  }
}

TEST(GeoServicePeer, StallsAndBreaksOffAsTold) {
  TGeoServicePeer::TOptions LOptions;
  // Lies between the two timeouts below: the 1 s client gives up during the stall, the 10 s client
  // sees the close.
  LOptions.StallSeconds = 2;
  TGeoServicePeer LService(LOptions);

  // Silent for the stall, then a close without a byte.
  const auto LStart = std::chrono::steady_clock::now();
  const TExchange LEarly =
      Exchange(LService.Port(), TokenRequest(TGeoServicePeer::TokenStall), "127.0.0.1", 1s);
  EXPECT_EQ("", LEarly.Received);
  EXPECT_FALSE(LEarly.Closed) << "closed after " << (std::chrono::steady_clock::now() - LStart) / 1ms
                              << " ms";
  const TExchange LLate =
      Exchange(LService.Port(), TokenRequest(TGeoServicePeer::TokenStall), "127.0.0.1", 10s);
  EXPECT_EQ("", LLate.Received);
  EXPECT_TRUE(LLate.Closed);

  // The head announces the whole body, half of it comes, then the close.
  const TExchange LCut = Exchange(LService.Port(), TokenRequest(TGeoServicePeer::TokenCloseMidBody));
  EXPECT_TRUE(LCut.Closed);
  // The answer is built from the whole body and then cut, so the head still says Content-Length:
  // 32 while only 16 bytes of body follow it.
  EXPECT_EQ(
      Answer("200 OK", JsonType, CityCountry).substr(0, Answer("200 OK", JsonType, CityCountry).size() - 16),
      LCut.Received);
}

TEST(GeoServicePeer, MapsTheSourceAddressToACity) {
  // Covers a comment line, an empty line and a city of two words, where the last word is the
  // country.
  TMapFile LMap(
      "# source address, city, country\n"
      "127.0.0.12 Bad Zw\xC3\xB6lfingen XY\n"
      "\n"
      "127.0.0.13 Altstadt ZZ\n");
  TGeoServicePeer::TOptions LOptions;
  LOptions.MapFile = LMap.Path();
  // The same address is also in the file with another city; the case below expects this entry to
  // win.
  LOptions.MapEntries = {"127.0.0.13 Dreizehn DE"};
  TGeoServicePeer LService(LOptions);

  struct TCase {
    const char* Source;
    std::string Body;
  };
  // An address in neither map gets a made-up city with its last number, so a source ending in 11
  // becomes Exitville-11 with country ZZ.
  for (const TCase& C : {TCase{"127.0.0.11", "{\"city\":\"Exitville-11\",\"country\":\"ZZ\"}"},
                         TCase{"127.0.0.12", "{\"city\":\"Bad Zw\xC3\xB6lfingen\",\"country\":\"XY\"}"},
                         TCase{"127.0.0.13", "{\"city\":\"Dreizehn\",\"country\":\"DE\"}"},
                         TCase{"127.0.0.1", "{\"city\":\"Exitville-1\",\"country\":\"ZZ\"}"}}) {
    const TExchange LGot = Exchange(LService.Port(), TokenRequest(TGeoServicePeer::TokenBySource), C.Source);
    ASSERT_EQ("", LGot.Error) << C.Source;
    EXPECT_EQ(Answer("200 OK", JsonType, C.Body), LGot.Received) << C.Source;
    // The log names the source address and port the request came from.
    const std::string LLine = std::string(C.Source) + " " + std::to_string(LGot.LocalPort) +
                              " by-source GET /?token=0000000000000f HTTP/1.1\n";
    // The log is read as soon as the exchange has ended, so the line has to be written by then.
    EXPECT_NE(std::string::npos, LService.ReadLog().find(LLine)) << LLine << "\nin:\n" << LService.ReadLog();
  }
}

TEST(GeoServicePeer, StopEndsIt) {
  TGeoServicePeer LService;
  const uint16_t LPort = LService.Port();
  ASSERT_TRUE(LService.Running());
  // Shows that the port did answer before the stop; otherwise the failure after it would prove
  // nothing.
  EXPECT_TRUE(Exchange(LPort, TokenRequest(TGeoServicePeer::TokenCityAndCountry)).Closed);
  LService.Stop();
  EXPECT_FALSE(LService.Running());
  const TExchange LAfter = Exchange(LPort, TokenRequest(TGeoServicePeer::TokenCityAndCountry));
  // Exchange sets Error only before it starts to read, so a text here means that no full request
  // got through.
  EXPECT_NE("", LAfter.Error);
  EXPECT_EQ("", LAfter.Received);
}
