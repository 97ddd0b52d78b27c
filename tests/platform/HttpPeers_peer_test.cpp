// Proves the HTTP daemon scripts of tests/peers work: httpbin, nginx and
// tinyproxy answer at the byte level (raw POSIX sockets, no library code),
// run as their own users on loopback only, stop for good, and never tried to
// reach past loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Peers.h"
#include "ProcInfo.h"

using namespace std::chrono_literals;
using namespace peers;

namespace {

using TClock = std::chrono::steady_clock;

// Takes the text by value, so the caller's string stays as it was. ReadReply uses it for header
// names, which HTTP treats as case-insensitive.
std::string Lower(std::string AText) {
  // The cast to unsigned char comes first because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 127 may be.
  for (char& C : AText) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return AText;
}

// One TCP connection to 127.0.0.1 with a read buffer, so that replies that
// follow each other on a kept-alive connection are taken apart exactly.
class TConnection {
 public:
  // A failed connect does not throw: the object stays usable for Valid() and Error(), which is how
  // the stop test checks that a port refuses connections. Other callers check Valid() before they
  // send.
  explicit TConnection(uint16_t APort) {
    sockaddr_in LAddress{};
    LAddress.sin_family = AF_INET;
    LAddress.sin_port = htons(APort);
    LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&LAddress), sizeof LAddress) != 0) {
      // errno is saved before close, which may overwrite it.
      FError = errno;
      ::close(FFd);
      FFd = -1;
    }
  }
  // The destructor closes the descriptor, so a copy would close the same number twice and might
  // hit a descriptor opened in between.
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;
  ~TConnection() {
    if (FFd >= 0) ::close(FFd);
  }
  bool Valid() const { return FFd >= 0; }
  int Error() const { return FError; }
  // True once the peer closed and everything it sent was consumed.
  bool Closed() const { return FClosed && FBuffer.empty(); }

  // send may take only part of the bytes, so the loop goes on from LDone until all are handed
  // over. The ASSERT only leaves this method; the calling test runs on and fails at its own
  // checks.
  void Send(const std::string& ABytes) {
    size_t LDone = 0;
    while (LDone < ABytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
      // end the whole test process.
      ssize_t N = ::send(FFd, ABytes.data() + LDone, ABytes.size() - LDone, MSG_NOSIGNAL);
      if (N < 0 && errno == EINTR) continue;
      ASSERT_GT(N, 0) << "send: " << std::strerror(errno);
      LDone += static_cast<size_t>(N);
    }
  }

  // Everything up to and including ATerminator; what arrived when the peer
  // closed or the time ran out otherwise.
  std::string ReadUntil(const std::string& ATerminator) {
    // The buffer is searched before anything is received, since waiting for bytes that are already
    // here would cost the full timeout. Each search starts at the front, so a terminator split
    // over two receives is still found.
    size_t LPos;
    while ((LPos = FBuffer.find(ATerminator)) == std::string::npos && Fill()) {
    }
    // Bytes behind the terminator stay in the buffer: after a reply's head they are the start of
    // its body.
    return Take(LPos == std::string::npos ? FBuffer.size() : LPos + ATerminator.size());
  }
  std::string ReadExactly(size_t ACount) {
    while (FBuffer.size() < ACount && Fill()) {
    }
    return Take(std::min(ACount, FBuffer.size()));
  }
  // Ends on a timeout as well as on a close; Closed() tells the two apart afterwards.
  std::string ReadToClose() {
    while (Fill()) {
    }
    return Take(FBuffer.size());
  }
  // Like ReadExactly, but counts the bytes instead of keeping them.
  uint64_t Discard(uint64_t ACount) {
    // Buffered bytes go first, then each receive is dropped before the next one, so a large body
    // never piles up in memory. A result below ACount means that the stream ended or stalled
    // early.
    uint64_t LDone = 0;
    while (LDone < ACount) {
      if (FBuffer.empty() && !Fill()) break;
      const size_t LTake = static_cast<size_t>(std::min<uint64_t>(ACount - LDone, FBuffer.size()));
      FBuffer.erase(0, LTake);
      LDone += LTake;
    }
    return LDone;
  }

 private:
  // Receives more; false when the peer closed or nothing came for 10 s.
  bool Fill() {
    // Once the end was seen, later reads return at once with what is left in the buffer.
    if (FClosed) return false;
    char LBuf[65536];
    for (;;) {
      pollfd LFd{FFd, POLLIN, 0};
      int LReady = ::poll(&LFd, 1, 10000);
      if (LReady < 0 && errno == EINTR) continue;
      // A timeout leaves FClosed unset, so Closed() stays false for a peer that is merely silent.
      if (LReady <= 0) return false;
      ssize_t N = ::recv(FFd, LBuf, sizeof LBuf, 0);
      if (N < 0 && errno == EINTR) continue;
      // An orderly close (0) and a receive error (negative) both count as the end of the stream.
      if (N <= 0) {
        FClosed = true;
        return false;
      }
      FBuffer.append(LBuf, static_cast<size_t>(N));
      return true;
    }
  }
  std::string Take(size_t ACount) {
    std::string LResult = FBuffer.substr(0, ACount);
    FBuffer.erase(0, ACount);
    return LResult;
  }

  int FFd = -1;
  int FError = 0;
  bool FClosed = false;
  std::string FBuffer;
};

// How the end of a body was found: by Content-Length, by the zero chunk, or by the peer closing.
// None marks a reply that ReadReply takes to have no body.
enum class TFraming { Length, Chunked, Close, None };

struct TReply {
  std::string StatusLine;
  // A name that occurs twice keeps only its last value.
  std::map<std::string, std::string> Headers;  // names in lower case
  TFraming Framing = TFraming::None;
  // Sizes as announced by the peer, in order, without the closing zero chunk.
  std::vector<size_t> ChunkSizes;
  std::string Body;  // empty when discarded
  // Counts the bytes that really arrived, kept or not, so a body cut short shows up as a size
  // below the announced one.
  uint64_t BodySize = 0;

  bool Has(const std::string& AName) const { return Headers.count(AName) != 0; }
  // A missing header and an empty one both give an empty string; Has() tells them apart.
  std::string Header(const std::string& AName) const {
    auto It = Headers.find(AName);
    return It == Headers.end() ? std::string() : It->second;
  }
};

// Reads one reply to a request of AMethod; a body larger than AKeepLimit is
// counted, not kept.
TReply ReadReply(TConnection& AConnection, const std::string& AMethod = "GET",
                 uint64_t AKeepLimit = 1 << 24) {
  TReply LReply;
  // Takes the head with its blank line, so the connection's buffer now begins at the body, or at
  // the next reply if there is none.
  const std::string LHead = AConnection.ReadUntil("\r\n\r\n");
  std::istringstream LLines(LHead);
  std::string LLine;
  std::getline(LLines, LLine);
  // getline splits at the line feed only, so the carriage return is still at the end.
  if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
  LReply.StatusLine = LLine;
  while (std::getline(LLines, LLine) && LLine != "\r") {
    if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
    const size_t LColon = LLine.find(':');
    if (LColon == std::string::npos) continue;
    // Skips the blanks after the colon: "Content-Length: 13" is stored as "content-length" with
    // the value "13".
    size_t LValue = LColon + 1;
    while (LValue < LLine.size() && LLine[LValue] == ' ') ++LValue;
    LReply.Headers[Lower(LLine.substr(0, LColon))] = LLine.substr(LValue);
  }
  // These replies end with their head. A HEAD reply may still announce a Content-Length, and
  // waiting for those bytes would run into the timeout. After "200 Connection established" the
  // bytes belong to the tunnel and must stay unread for the next ReadReply.
  const bool LNoBody = AMethod == "HEAD" || LReply.StatusLine.find(" 204 ") != std::string::npos ||
                       LReply.StatusLine.find(" 304 ") != std::string::npos ||
                       LReply.StatusLine.find(" 200 Connection established") != std::string::npos;
  if (LNoBody) return LReply;
  // Takes ACount body bytes and decides by the running total whether to store them. The default
  // limit is 16777216 bytes, so the 10485760 bytes of lines.txt are kept and can be compared. In a
  // chunked body, chunks that fitted before the limit was passed remain in Body.
  auto Keep = [&](uint64_t ACount) {
    if (LReply.BodySize + ACount <= AKeepLimit) {
      LReply.Body += AConnection.ReadExactly(static_cast<size_t>(ACount));
      LReply.BodySize = LReply.Body.size();
    } else {
      LReply.BodySize += AConnection.Discard(ACount);
    }
  };
  // Chunked framing is tested before Content-Length because HTTP lets Transfer-Encoding override
  // it.
  if (Lower(LReply.Header("transfer-encoding")) == "chunked") {
    LReply.Framing = TFraming::Chunked;
    for (;;) {
      std::string LSizeLine = AConnection.ReadUntil("\r\n");
      // The shortest size line is one digit plus CR and LF, so fewer than 3 bytes mean that the
      // stream ended or stalled.
      if (LSizeLine.size() < 3) break;
      // The size is hexadecimal, and stoul stops at the first character that is no hex digit, here
      // the CR: "10000\r\n" gives 65536.
      const size_t LSize = std::stoul(LSizeLine, nullptr, 16);
      if (LSize == 0) {
        // Consumes the blank line after the zero chunk. Left in the buffer, it would be read as
        // the start of the next reply.
        AConnection.ReadUntil("\r\n");
        break;
      }
      LReply.ChunkSizes.push_back(LSize);
      Keep(LSize);
      // The CR and LF behind the chunk's data are not part of its size and must go before the next
      // size line is read.
      AConnection.ReadExactly(2);
    }
  } else if (LReply.Has("content-length")) {
    LReply.Framing = TFraming::Length;
    Keep(std::stoull(LReply.Header("content-length")));
  } else {
    // With neither header, only the close marks the end. This path keeps the whole body, whatever
    // AKeepLimit says.
    LReply.Framing = TFraming::Close;
    LReply.Body = AConnection.ReadToClose();
    LReply.BodySize = LReply.Body.size();
  }
  return LReply;
}

// Sends no Connection header, so the HTTP/1.1 default applies and the connection may be reused.
// Every header line in AExtra must bring its own CR and LF, because the blank line that ends the
// head follows directly.
std::string Request(const std::string& AMethod, const std::string& ATarget, uint16_t AHostPort,
                    const std::string& AExtra = std::string()) {
  return AMethod + " " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(AHostPort) + "\r\n" +
         AExtra + "\r\n";
}

// Three bytes become four digits of 6 bits each. "alice:s3cret" has 12 bytes and gives 16 digits
// without padding; "alice:wrong" has 11, so its last two bytes give three digits and one '='.
std::string Base64(const std::string& AText) {
  static const char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string LResult;
  size_t I = 0;
  for (; I + 2 < AText.size(); I += 3) {
    // The casts keep bytes above 127 from being sign-extended into the neighbouring bits.
    const unsigned V = (static_cast<unsigned char>(AText[I]) << 16) |
                       (static_cast<unsigned char>(AText[I + 1]) << 8) |
                       static_cast<unsigned char>(AText[I + 2]);
    for (int S = 18; S >= 0; S -= 6) LResult += Digits[(V >> S) & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits, and '=' stands for each
  // digit that carries no data.
  if (I < AText.size()) {
    unsigned V = static_cast<unsigned char>(AText[I]) << 16;
    if (I + 1 < AText.size()) V |= static_cast<unsigned char>(AText[I + 1]) << 8;
    LResult += Digits[(V >> 18) & 63];
    LResult += Digits[(V >> 12) & 63];
    LResult += I + 1 < AText.size() ? Digits[(V >> 6) & 63] : '=';
    LResult += '=';
  }
  return LResult;
}

// A file that cannot be opened gives an empty string, so a search in the result fails rather than
// this call.
std::string ReadFile(const std::string& APath) {
  std::ifstream LIn(APath, std::ios::binary);
  std::ostringstream LText;
  LText << LIn.rdbuf();
  return LText.str();
}

// One kind of HTTP daemon, for the cases that hold for every kind.
struct THttpKind {
  const char* Name;
  // Kept beside Start so that a test can call the script directly, without the daemon object.
  const char* Script;
  const char* User;
  // A factory rather than a daemon: every call starts a fresh one, so the kinds can be listed
  // without running anything and started more than once.
  std::function<std::unique_ptr<TPeerDaemon>()> Start;
  // A request that the daemon answers with AStatusPrefix (e.g. "HTTP/1.1 200").
  std::string Probe;
  std::string StatusPrefix;
};

// tinyproxy is listed twice because its answer differs with authentication on. The probe for
// --auth carries no credentials and expects the 407 refusal, so its target, port 1, need not be
// served by anyone.
std::vector<THttpKind> AllHttpKinds() {
  const std::string LGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return {
      {"httpbin", "httpbin.sh", "exitwatch-httpbin", [] { return std::make_unique<THttpbinPeer>(); },
       "GET /get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 "},
      {"nginx", "nginx.sh", "exitwatch-nginx",
       [] { return std::make_unique<TNginxPeer>(TNginxPeer::TOptions{.LargeMiB = 1}); },
       "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 "},
      // A request for itself is no proxy request: tinyproxy answers 400.
      {"tinyproxy", "tinyproxy.sh", "exitwatch-tinyproxy", [] { return std::make_unique<TTinyproxyPeer>(); },
       LGet, "HTTP/1.1 400 "},
      {"tinyproxy --auth", "tinyproxy.sh", "exitwatch-tinyproxy",
       [] {
         TTinyproxyPeer::TOptions LOptions;
         LOptions.Auth = true;
         return std::make_unique<TTinyproxyPeer>(LOptions);
       },
       "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.0 407 "},
  };
}

}  // namespace

// The first two requests share a connection, which proves two things at once: the daemon keeps it
// open, and ReadReply consumed the first reply to its last byte.
TEST(HttpbinPeer, AnswersAndKeepsTheConnectionAlive) {
  THttpbinPeer LHttpbin;
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(LHttpbin.Port()) + "/get", LHttpbin.Url("/get"));
  TConnection LConnection(LHttpbin.Port());
  ASSERT_TRUE(LConnection.Valid());

  LConnection.Send(Request("GET", "/get?x=1", LHttpbin.Port(), "X-Probe: peers\r\n"));
  TReply LGet = ReadReply(LConnection);
  EXPECT_EQ("HTTP/1.1 200 OK", LGet.StatusLine);
  EXPECT_EQ(TFraming::Length, LGet.Framing);
  EXPECT_NE(std::string::npos, LGet.Body.find("\"X-Probe\":\"peers\"")) << LGet.Body;
  EXPECT_NE(std::string::npos, LGet.Body.find("\"x\":\"1\"")) << LGet.Body;

  // The same connection serves the next request: a chunked stream.
  LConnection.Send(Request("GET", "/stream/3", LHttpbin.Port()));
  TReply LStream = ReadReply(LConnection);
  EXPECT_EQ("HTTP/1.1 200 OK", LStream.StatusLine);
  EXPECT_EQ(TFraming::Chunked, LStream.Framing);
  // The stream sends one line per object, so 3 line feeds mean 3 objects.
  EXPECT_EQ(3, std::count(LStream.Body.begin(), LStream.Body.end(), '\n')) << LStream.Body;

  // Basic authentication is checked, so a test can tell right from wrong.
  TConnection LAuth(LHttpbin.Port());
  LAuth.Send(Request("GET", "/basic-auth/alice/s3cret", LHttpbin.Port(),
                     "Authorization: Basic " + Base64("alice:s3cret") + "\r\n"));
  EXPECT_EQ("HTTP/1.1 200 OK", ReadReply(LAuth).StatusLine);
  // Goes out on the connection that just accepted the right password, so the 401 shows that
  // credentials are checked per request.
  LAuth.Send(Request("GET", "/basic-auth/alice/s3cret", LHttpbin.Port(),
                     "Authorization: Basic " + Base64("alice:wrong") + "\r\n"));
  TReply LRefused = ReadReply(LAuth);
  EXPECT_EQ("HTTP/1.1 401 UNAUTHORIZED", LRefused.StatusLine);
}

// Fetches the same content under different paths and checks that the path decides the framing
// while the size stays the same. The large file is built with 3 MiB, 3145728 bytes.
TEST(NginxPeer, ServesEachFileWithLengthChunkedAndUntilClose) {
  TNginxPeer LNginx(TNginxPeer::TOptions{.LargeMiB = 3});
  EXPECT_EQ(3u * 1048576, LNginx.LargeSize());
  struct TCase {
    std::string Path;
    TFraming Framing;
    uint64_t Size;
    std::string Body;  // checked when not empty
  };
  // lines.txt holds 1048576 numbered lines of 10 bytes, 9 digits and a line feed, which makes
  // 10485760 bytes.
  const std::vector<TCase> LCases = {
      {"/hello.txt", TFraming::Length, 13, "hello, nginx\n"},
      {"/chunked/hello.txt", TFraming::Chunked, 13, "hello, nginx\n"},
      {"/close/hello.txt", TFraming::Close, 13, "hello, nginx\n"},
      {"/empty.txt", TFraming::Length, 0, ""},
      {"/64k.bin", TFraming::Length, 65536, std::string(65536, '\0')},
      {"/lines.txt", TFraming::Length, 10485760, ""},
      {"/chunked/lines.txt", TFraming::Chunked, 10485760, ""},
      {"/large.bin", TFraming::Length, LNginx.LargeSize(), ""},
      {"/chunked/large.bin", TFraming::Chunked, LNginx.LargeSize(), ""},
      {"/close/large.bin", TFraming::Close, LNginx.LargeSize(), ""},
  };
  // All but the until-close ones on one kept-alive connection.
  TConnection LKept(LNginx.Port());
  ASSERT_TRUE(LKept.Valid());
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Path);
    // An until-close reply uses up its connection, so such a case gets its own, freed at the end
    // of the round; LKept stays usable for the others.
    std::unique_ptr<TConnection> LOwn;
    TConnection* LConnection = &LKept;
    if (C.Framing == TFraming::Close) {
      LOwn = std::make_unique<TConnection>(LNginx.Port());
      LConnection = LOwn.get();
    }
    LConnection->Send(Request("GET", C.Path, LNginx.Port()));
    TReply LReply = ReadReply(*LConnection);
    EXPECT_EQ("HTTP/1.1 200 OK", LReply.StatusLine);
    // Compared as int so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(C.Framing), static_cast<int>(LReply.Framing));
    EXPECT_EQ(C.Size, LReply.BodySize);
    if (!C.Body.empty()) {
      EXPECT_EQ(C.Body, LReply.Body);
    }
    // The size is checked first because substr throws when its start lies beyond the end of a
    // shorter body.
    if (C.Path.find("lines.txt") != std::string::npos && LReply.Body.size() == 10485760) {
      EXPECT_EQ("000000000\n000000001\n", LReply.Body.substr(0, 20));
      // The last line starts at 10485760 - 10 = 10485750 and, counting from 0, has the number
      // 1048575.
      EXPECT_EQ("001048575\n", LReply.Body.substr(10485750));
    }
    if (C.Framing == TFraming::Close) {
      EXPECT_EQ("close", Lower(LReply.Header("connection")));
      // Proves that the body ended with a real close and not with the read timeout.
      EXPECT_TRUE(LConnection->Closed());
    } else {
      EXPECT_EQ("keep-alive", Lower(LReply.Header("connection")));
    }
  }

  // The echo module sends its three pieces as three chunks.
  LKept.Send(Request("GET", "/pieces", LNginx.Port()));
  TReply LPieces = ReadReply(LKept);
  EXPECT_EQ("alphabetagamma\n", LPieces.Body);
  // "alpha" is 5 bytes, "beta" 4, and "gamma" with its line feed 6.
  EXPECT_EQ((std::vector<size_t>{5, 4, 6}), LPieces.ChunkSizes);

  // Many requests on one connection: nginx does not close it after a count.
  for (int I = 0; I < 1100; ++I) {
    LKept.Send(Request("HEAD", "/hello.txt", LNginx.Port()));
    // The method must be passed on: as a GET reply, ReadReply would wait for the 13 bytes that the
    // head announces.
    TReply LHead = ReadReply(LKept, "HEAD");
    // Stops at the first bad reply, as the following ones would most likely fail too and might
    // each wait for the timeout.
    if (LHead.StatusLine != "HTTP/1.1 200 OK" || LHead.Header("connection") != "keep-alive") {
      ADD_FAILURE() << "request " << I << ": " << LHead.StatusLine << ", Connection "
                    << LHead.Header("connection");
      break;
    }
  }
  // Closed() does not probe the socket; it reports that no read so far has met the end.
  EXPECT_FALSE(LKept.Closed());
  EXPECT_NE(std::string::npos, ReadFile(LNginx.AccessLog()).find("\"HEAD /hello.txt HTTP/1.1\" 200"));
}

// Runs one table of requests against an open proxy and one that asks for credentials, with nginx
// as the target behind both. Each case checks the status line and whether nginx's text arrived.
TEST(TinyproxyPeer, ForwardsToLoopbackOnlyWithAndWithoutCredentials) {
  TNginxPeer LNginx(TNginxPeer::TOptions{.LargeMiB = 1});
  TTinyproxyPeer LOpen;
  TTinyproxyPeer LAuth(TTinyproxyPeer::TOptions{.Auth = true, .User = "alice", .Password = "s3cret"});
  EXPECT_EQ("alice", LAuth.User());
  EXPECT_EQ("s3cret", LAuth.Password());
  const std::string LTarget = "127.0.0.1:" + std::to_string(LNginx.Port());
  const std::string LRight = "Proxy-Authorization: Basic " + Base64("alice:s3cret") + "\r\n";
  // Differs from the right password only in its last letter, so a check of the length or the
  // beginning alone would not refuse it.
  const std::string LWrong = "Proxy-Authorization: Basic " + Base64("alice:s3crex") + "\r\n";

  struct TCase {
    const char* What;
    const TTinyproxyPeer* Proxy;
    bool Tunnel;
    std::string Host;
    std::string Credentials;
    std::string Status;  // of the proxy's reply, or of nginx's through the tunnel
    bool Reaches;        // nginx's hello arrives
  };
  const std::vector<TCase> LCases = {
      {"absolute target", &LOpen, false, LTarget, "", "HTTP/1.1 200 OK", true},
      {"CONNECT tunnel", &LOpen, true, LTarget, "", "HTTP/1.0 200 Connection established", true},
      {"host beyond loopback", &LOpen, false, "10.255.255.1:80", "", "HTTP/1.1 403 Filtered", false},
      {"tunnel beyond loopback", &LOpen, true, "10.255.255.1:443", "", "HTTP/1.1 403 Filtered", false},
      {"a name", &LOpen, false, "example.com", "", "HTTP/1.1 403 Filtered", false},
      {"right credentials", &LAuth, false, LTarget, LRight, "HTTP/1.1 200 OK", true},
      {"right credentials, tunnel", &LAuth, true, LTarget, LRight, "HTTP/1.0 200 Connection established",
       true},
      {"no credentials", &LAuth, false, LTarget, "", "HTTP/1.0 407 Proxy Authentication Required", false},
      {"no credentials, tunnel", &LAuth, true, LTarget, "", "HTTP/1.0 407 Proxy Authentication Required",
       false},
      // tinyproxy answers wrong credentials with 401, not 407.
      {"wrong credentials", &LAuth, false, LTarget, LWrong, "HTTP/1.0 401 Unauthorized", false},
  };
  // Each case opens its own connection, because an established tunnel takes over the one it was
  // asked for on.
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    TConnection LConnection(C.Proxy->Port());
    ASSERT_TRUE(LConnection.Valid());
    std::string LHello;
    if (C.Tunnel) {
      LConnection.Send("CONNECT " + C.Host + " HTTP/1.1\r\nHost: " + C.Host + "\r\n" + C.Credentials +
                       "\r\n");
      // The method name has no effect in ReadReply here. An accepted tunnel is recognised by its
      // status line, while a refusal is read with its body like any other reply.
      TReply LReply = ReadReply(LConnection, "CONNECT");
      EXPECT_EQ(C.Status, LReply.StatusLine);
      if (LReply.StatusLine == "HTTP/1.0 200 Connection established") {
        // Once the tunnel stands, nginx is addressed directly, with a plain path instead of the
        // absolute URL that a proxy needs.
        LConnection.Send(Request("GET", "/hello.txt", LNginx.Port()));
        TReply LInner = ReadReply(LConnection);
        EXPECT_EQ("HTTP/1.1 200 OK", LInner.StatusLine);
        EXPECT_FALSE(LInner.Has("via")) << "a tunnel passes the bytes unchanged";
        LHello = LInner.Body;
      }
    } else {
      LConnection.Send("GET http://" + C.Host + "/hello.txt HTTP/1.1\r\nHost: " + C.Host + "\r\n" +
                       C.Credentials + "\r\n");
      TReply LReply = ReadReply(LConnection);
      EXPECT_EQ(C.Status, LReply.StatusLine);
      if (LReply.StatusLine == "HTTP/1.1 200 OK") {
        // The opposite of the tunnel case: a forwarded reply carries the proxy's Via header, which
        // proves that it did not come straight from nginx.
        EXPECT_NE(std::string::npos, LReply.Header("via").find("tinyproxy")) << LReply.Header("via");
        LHello = LReply.Body;
      }
      if (C.Status.find(" 407 ") != std::string::npos) {
        EXPECT_EQ("Basic realm=\"Tinyproxy\"", LReply.Header("proxy-authenticate"));
      }
    }
    // LHello is only set after a successful status, so a refused request must leave it empty.
    EXPECT_EQ(C.Reaches ? "hello, nginx\n" : "", LHello);
  }
  // The filter refused before any connection was tried.
  const std::string LLog = LOpen.ReadLog();
  EXPECT_NE(std::string::npos, LLog.find("Proxying refused on filtered domain \"10.255.255.1\"")) << LLog;
  EXPECT_EQ(std::string::npos, LLog.find("Established connection to host \"10.255.255.1\"")) << LLog;
}

// Takes each kind through start, probe and stop twice. The second cycle shows that a stop leaves
// nothing behind that would hinder a new start.
TEST(HttpPeerDaemons, RunAsTheirOwnUserListenOnLoopbackAndStopForGood) {
  for (const THttpKind& K : AllHttpKinds()) {
    SCOPED_TRACE(K.Name);
    for (int LCycle = 1; LCycle <= 2; ++LCycle) {
      SCOPED_TRACE("cycle " + std::to_string(LCycle));
      auto LDaemon = K.Start();
      // Port and state directory are copied now because the checks after Stop() still need them.
      const uint16_t LPort = LDaemon->PortValue("PORT");
      const std::string LStateDir = LDaemon->StateDir();
      ASSERT_TRUE(LDaemon->Running());
      const long LUid = ProcessUid(LDaemon->Pid());
      // Not root; the next check then asks for exactly the account meant for this kind.
      EXPECT_NE(0, LUid);
      EXPECT_EQ(UserUid(K.User), LUid);
      std::vector<std::string> LAddresses = ListeningAddresses(LPort);
      EXPECT_FALSE(LAddresses.empty()) << "nothing listens on port " << LPort;
      for (const std::string& A : LAddresses)
        EXPECT_TRUE(IsLoopbackHex(A)) << "port " << LPort << " on " << A;
      {
        // Lives in an inner block so that the connection is closed before the daemon is stopped.
        TConnection LConnection(LPort);
        ASSERT_TRUE(LConnection.Valid());
        LConnection.Send(K.Probe);
        const std::string LStatus = ReadReply(LConnection).StatusLine;
        // rfind with position 0 only tries the very start, so 0 means that the status line begins
        // with the prefix.
        EXPECT_EQ(0u, LStatus.rfind(K.StatusPrefix, 0)) << LStatus;
      }

      LDaemon->Stop();
      EXPECT_FALSE(LDaemon->Running());
      EXPECT_FALSE(std::filesystem::exists(LStateDir));
      TConnection LAfter(LPort);
      EXPECT_FALSE(LAfter.Valid());
      // A refusal shows that nobody listens on the port any more; another error, such as a
      // timeout, would not prove that.
      EXPECT_EQ(ECONNREFUSED, LAfter.Error()) << std::strerror(LAfter.Error());
      // Stopping once more, with the state directory already gone, must succeed, so clean-up may
      // safely be repeated.
      TProcessRun LAgain = RunPeerScript(K.Script, {"stop", LStateDir}, 30s);
      EXPECT_TRUE(LAgain.Succeeded()) << LAgain.Describe();
    }
  }
}

// Finds the workers by their parent process id, so they must be collected while the master still
// runs; after its death the kernel gives them another parent.
TEST(HttpPeerDaemons, NginxWorkersDieWithTheMaster) {
  // The master forks its worker into its process group; stop must end both.
  TNginxPeer LNginx(TNginxPeer::TOptions{.LargeMiB = 1});
  std::vector<pid_t> LWorkers;
  for (const auto& LEntry : std::filesystem::directory_iterator("/proc")) {
    const std::string LName = LEntry.path().filename();
    // Only the entries of /proc whose names are all digits are processes.
    if (LName.empty() || !std::all_of(LName.begin(), LName.end(), ::isdigit)) continue;
    std::ifstream LStat(LEntry.path() / "stat");
    std::string LText;
    std::getline(LStat, LText);
    // The process name stands in parentheses and may itself contain blanks or ')', so the fields
    // are counted from the last one. "12 (nginx) S 7" leaves "S 7": state S, parent 7. A process
    // that ended meanwhile gives no text and is skipped.
    const size_t LEnd = LText.rfind(')');
    if (LEnd == std::string::npos) continue;
    std::istringstream LFields(LText.substr(LEnd + 2));
    char LState;
    pid_t LParent = 0;
    LFields >> LState >> LParent;
    if (LParent == LNginx.Pid()) LWorkers.push_back(static_cast<pid_t>(std::stol(LName)));
  }
  // Without this check an empty list would let the rest of the test pass without proving anything.
  ASSERT_FALSE(LWorkers.empty()) << "nginx runs no worker";
  LNginx.Stop();
  // A worker may need a moment to vanish from /proc, so its end is polled for up to 5 s, every 20
  // ms, before it counts as a failure.
  const auto LDeadline = TClock::now() + 5s;
  auto Gone = [](pid_t P) { return !std::filesystem::exists("/proc/" + std::to_string(P)); };
  while (!std::all_of(LWorkers.begin(), LWorkers.end(), Gone) && TClock::now() < LDeadline) {
    ::usleep(20000);
  }
  for (pid_t P : LWorkers) EXPECT_TRUE(Gone(P)) << "worker " << P << " outlived its master";
}

// SharedDaemon is asked twice under one name, once for a daemon that starts and once for one that
// cannot. The same address and the same error text show that the first outcome was remembered.
TEST(HttpPeerDaemons, SharedDaemonsStartOnceAndFailTheSameWay) {
  THttpbinPeer& LFirst = SharedDaemon<THttpbinPeer>("httpbin");
  THttpbinPeer& LSecond = SharedDaemon<THttpbinPeer>("httpbin");
  EXPECT_EQ(&LFirst, &LSecond);
  EXPECT_TRUE(LFirst.Running());
  TConnection LConnection(LFirst.Port());
  LConnection.Send(Request("GET", "/status/204", LFirst.Port()));
  EXPECT_EQ("HTTP/1.1 204 NO CONTENT", ReadReply(LConnection).StatusLine);

  // A start that fails is not retried: every later call reports it.
  TTinyproxyPeer::TOptions LTaken;
  // httpbin already listens on this port, so tinyproxy cannot take it and its start must fail.
  LTaken.Port = LFirst.Port();
  auto Fails = [&] { SharedDaemon<TTinyproxyPeer>("busy", LTaken); };
  // Both stay empty if nothing is thrown. The search for the message below catches that, which
  // comparing the two strings alone would not.
  std::string LFirstError, LSecondError;
  try {
    Fails();
  } catch (const EPeerError& E) {
    LFirstError = E.what();
  }
  try {
    Fails();
  } catch (const EPeerError& E) {
    LSecondError = E.what();
  }
  EXPECT_NE(std::string::npos, LFirstError.find("tinyproxy did not come up on port")) << LFirstError;
  EXPECT_EQ(LFirstError, LSecondError);
}

// Keeps all kinds running together, checks that the net covers each daemon's user, and finally
// reads its counter of blocked packets.
TEST(HttpPeerDaemons, AreConfinedByTheSafetyNetAndNothingWasBlocked) {
  std::vector<std::unique_ptr<TPeerDaemon>> LDaemons;
  std::vector<THttpKind> LKinds = AllHttpKinds();
  for (const THttpKind& K : LKinds) LDaemons.push_back(K.Start());
  TSafetyNet LNet = ReadSafetyNet();
  // Without nftables there is nothing to measure, so the test is skipped, but only after checking
  // that no daemon claims to be covered.
  if (!LNet.Active) {
    for (const auto& D : LDaemons) EXPECT_FALSE(D->SafetyNetOn()) << "a start saw nftables working";
    GTEST_SKIP() << "nftables cannot be used on this machine: " << LNet.Reason;
  }
  for (size_t I = 0; I < LKinds.size(); ++I) {
    SCOPED_TRACE(LKinds[I].Name);
    EXPECT_TRUE(LDaemons[I]->SafetyNetOn());
    const unsigned LUid = static_cast<unsigned>(ProcessUid(LDaemons[I]->Pid()));
    // The daemon's real uid, taken from the running process, must be among those that the net
    // lists.
    EXPECT_NE(LNet.Uids.end(), std::find(LNet.Uids.begin(), LNet.Uids.end(), LUid)) << "uid " << LUid;
    TConnection LConnection(LDaemons[I]->PortValue("PORT"));
    LConnection.Send(LKinds[I].Probe);
    EXPECT_EQ(0u, ReadReply(LConnection).StatusLine.rfind(LKinds[I].StatusPrefix, 0));
  }
  // The daemons are destroyed before the counter is read, so packets they sent while shutting down
  // count as well.
  LDaemons.clear();
  EXPECT_EQ(0u, ReadSafetyNet().BlockedPackets)
      << "a peer daemon tried to reach past loopback: see the daemon logs, then tests/peers/nft.sh reset";
}
