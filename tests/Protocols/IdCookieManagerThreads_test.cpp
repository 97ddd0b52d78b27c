// One cookie manager shared by clients on eight threads, against a small
// keep-alive HTTP server of the test's own, so that the ThreadSanitizer
// build runs it (IdCookieManagerThreads_peer_test.cpp does the same against
// nginx).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SharedCookieJarRun.h"

namespace {

// Answers every "GET /set-cookie?name=N&value=V" on every connection, as
// long as the client keeps it open, with "ok\n" and Set-Cookie N=V.
class TCookieSettingServer {
 public:
  TCookieSettingServer() {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLen = sizeof LAddr;
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
        ::listen(FListener, 64) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0)
      throw std::runtime_error("the test server cannot listen");
    FPort = ntohs(LAddr.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TCookieSettingServer() {
    FStop = true;
    FAcceptor.join();
    ::close(FListener);
    std::lock_guard LGuard(FLock);
    for (std::thread& LThread : FConnections) LThread.join();
  }
  TCookieSettingServer(const TCookieSettingServer&) = delete;
  TCookieSettingServer& operator=(const TCookieSettingServer&) = delete;

  std::string Url(const std::string& AName, const std::string& AValue) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + "/set-cookie?name=" + AName + "&value=" + AValue;
  }
  int Accepted() const { return FAccepted.load(); }
  // Requests that were not of the expected form.
  int Malformed() const { return FMalformed.load(); }

 private:
  // Every wait is short, so that the destructor never waits long on a
  // thread.
  bool Readable(int ASocket) const {
    pollfd LPoll{ASocket, POLLIN, 0};
    for (int LWaited = 0; !FStop && LWaited < 10000; LWaited += 50)
      if (::poll(&LPoll, 1, 50) > 0) return true;
    return false;
  }

  void AcceptLoop() {
    while (Readable(FListener)) {
      const int LSocket = ::accept(FListener, nullptr, nullptr);
      if (LSocket < 0) continue;
      ++FAccepted;
      std::lock_guard LGuard(FLock);
      FConnections.emplace_back([this, LSocket] { Serve(LSocket); });
    }
  }

  void Serve(int ASocket) {
    std::string LPending;
    char LBuffer[4096];
    while (Readable(ASocket)) {
      const ssize_t LRead = ::recv(ASocket, LBuffer, sizeof LBuffer, 0);
      if (LRead <= 0) break;
      LPending.append(LBuffer, static_cast<size_t>(LRead));
      for (size_t LEnd; (LEnd = LPending.find("\r\n\r\n")) != std::string::npos;) {
        const std::string LHead = LPending.substr(0, LEnd);
        LPending.erase(0, LEnd + 4);
        const std::string LReply = Reply(LHead);
        if (::send(ASocket, LReply.data(), LReply.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(LReply.size()))
          break;
      }
    }
    ::close(ASocket);
  }

  std::string Reply(const std::string& AHead) {
    const std::string LPrefix = "GET /set-cookie?name=";
    const size_t LValueAt = AHead.find("&value=");
    const size_t LLineEnd = AHead.find(" HTTP/1.1\r\n");
    if (AHead.compare(0, LPrefix.size(), LPrefix) != 0 || LValueAt == std::string::npos ||
        LLineEnd == std::string::npos || LValueAt > LLineEnd) {
      ++FMalformed;
      return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    }
    const std::string LName = AHead.substr(LPrefix.size(), LValueAt - LPrefix.size());
    const std::string LValue = AHead.substr(LValueAt + 7, LLineEnd - LValueAt - 7);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nSet-Cookie: " + LName + "=" +
           LValue + "; Path=/jar\r\n\r\nok\n";
  }

  int FListener = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::atomic<int> FMalformed{0};
  std::thread FAcceptor;
  std::mutex FLock;
  std::vector<std::thread> FConnections;
};

}  // namespace

// Clients attached to one manager and freed on eight threads at once: the
// free-notification links of the manager are edited from all of them.
TEST(IdCookieManagerThreads, ClientsOnEightThreadsShareOneJar) {
  TOwnedPtr<TIdCookieManager> LManager(TComponent::Create<TIdCookieManager>());
  const cookiethreads::TSharedJarSettings LSettings;
  cookiethreads::TSharedJarOutcome LOutcome;
  {
    TCookieSettingServer LServer;
    LOutcome = cookiethreads::RunSharedJar(
        LManager.get(), LSettings,
        [&](const std::string& N, const std::string& V) { return LServer.Url(N, V); });
    EXPECT_EQ(LServer.Malformed(), 0);
    EXPECT_EQ(LServer.Accepted(), LSettings.Threads * LSettings.ClientsPerThread)
        << "one connection per client";
  }
  cookiethreads::ExpectNoCookieLost(LManager.get(), LSettings, LOutcome, "127.0.0.1");
}
