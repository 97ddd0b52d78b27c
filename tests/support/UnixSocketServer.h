// A peer on a Unix-domain stream socket for tests: listens at a path in a
// private temporary directory (mode 0700), accepts connections on a thread
// of its own and hands each to the test's function, which talks over the
// descriptor with the small helpers below. Every wait is bounded, and
// destruction ends the thread and removes the directory. Header-only and
// POSIX only, like the rest of support/ that every test program links.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TUnixSocketServer {
 public:
  // AConnection runs once per accepted connection, on the server's thread,
  // with the connected descriptor (closed afterwards); it returns false to
  // stop accepting. ABacklog is the listen() backlog.
  explicit TUnixSocketServer(std::function<bool(int AFd)> AConnection, int ABacklog = 8,
                             const std::string& AName = "socket")
      : FConnection(std::move(AConnection)) {
    char LTemplate[] = "/tmp/exitwatch-unix-XXXXXX";
    if (!mkdtemp(LTemplate)) return;
    FDirectory = LTemplate;
    FPath = FDirectory + "/" + AName;
    FListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un LAddress{};
    LAddress.sun_family = AF_UNIX;
    std::strncpy(LAddress.sun_path, FPath.c_str(), sizeof(LAddress.sun_path) - 1);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)) != 0 ||
        ::listen(FListener, ABacklog) != 0) {
      FError = std::string("bind/listen: ") + std::strerror(errno);
      return;
    }
    if (FConnection) FThread = std::thread([this] { Run(); });
  }
  ~TUnixSocketServer() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) ::close(FListener);
    if (!FPath.empty()) ::unlink(FPath.c_str());
    if (!FDirectory.empty()) ::rmdir(FDirectory.c_str());
  }
  TUnixSocketServer(const TUnixSocketServer&) = delete;
  TUnixSocketServer& operator=(const TUnixSocketServer&) = delete;

  const std::string& Path() const { return FPath; }
  const std::string& Directory() const { return FDirectory; }
  bool Listening() const { return FError.empty() && FListener >= 0; }
  const std::string& Error() const { return FError; }
  int ListenerFd() const { return FListener; }
  int Accepted() const { return FAccepted.load(); }

  // Everything the test's function recorded with Record().
  std::string Received() const {
    std::lock_guard<std::mutex> LLock(FLock);
    return FReceived;
  }
  void Record(const std::string& ABytes) {
    std::lock_guard<std::mutex> LLock(FLock);
    FReceived += ABytes;
  }

  // ---- Helpers for the connection function.
  static bool SendAll(int AFd, const std::string& ABytes) {
    size_t LSent = 0;
    while (LSent < ABytes.size()) {
      const ssize_t N = ::send(AFd, ABytes.data() + LSent, ABytes.size() - LSent, MSG_NOSIGNAL);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) return false;
      LSent += static_cast<size_t>(N);
    }
    return true;
  }
  // Receives until the bytes end with ATerminator, the peer closes, or
  // AMilliseconds pass; returns what came.
  std::string ReceiveUntil(int AFd, const std::string& ATerminator, int AMilliseconds = 5000) {
    std::string LData;
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    while (LData.size() < ATerminator.size() ||
           LData.compare(LData.size() - ATerminator.size(), ATerminator.size(), ATerminator) != 0) {
      if (!WaitReadable(AFd, LDeadline)) break;
      char LByte;
      const ssize_t N = ::recv(AFd, &LByte, 1, 0);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      LData += LByte;
    }
    Record(LData);
    return LData;
  }
  // Receives until the peer closes (bounded); returns what came.
  std::string ReceiveToEnd(int AFd, int AMilliseconds = 5000) {
    std::string LData;
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    char LBuffer[4096];
    while (WaitReadable(AFd, LDeadline)) {
      const ssize_t N = ::recv(AFd, LBuffer, sizeof(LBuffer), 0);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      LData.append(LBuffer, static_cast<size_t>(N));
    }
    Record(LData);
    return LData;
  }

 private:
  bool WaitReadable(int AFd, std::chrono::steady_clock::time_point ADeadline) {
    for (;;) {
      const auto LLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
      if (LLeft.count() <= 0 || FStop) return false;
      pollfd LPoll{AFd, POLLIN, 0};
      const int N = ::poll(&LPoll, 1, static_cast<int>(std::min<long long>(LLeft.count(), 50)));
      if (N > 0) return true;
      if (N < 0 && errno != EINTR) return false;
    }
  }

  void Run() {
    while (!FStop) {
      pollfd LPoll{FListener, POLLIN, 0};
      const int N = ::poll(&LPoll, 1, 50);
      if (N <= 0) continue;
      const int LFd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (LFd < 0) continue;
      ++FAccepted;
      const bool LGoOn = FConnection(LFd);
      ::close(LFd);
      if (!LGoOn) break;
    }
  }

  std::function<bool(int)> FConnection;
  std::string FDirectory;
  std::string FPath;
  std::string FError;
  int FListener = -1;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  mutable std::mutex FLock;
  std::string FReceived;
};
