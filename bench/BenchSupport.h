// Pieces shared by the loopback benchmarks: a sender thread that feeds one
// connection and closes, a stream that keeps nothing, plain-socket helpers
// for the reference loops, and the peak memory counter.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "Streams.h"

namespace bench {

// A stream that counts what it is given and keeps none of it.
class TDiscardStream : public TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t ACount) override {
    FPosition += ACount;
    if (FPosition > FSize) FSize = FPosition;
    return ACount;
  }
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    switch (AOrigin) {
      case soBeginning:
        FPosition = AOffset;
        break;
      case soCurrent:
        FPosition += AOffset;
        break;
      case soEnd:
        FPosition = FSize + AOffset;
        break;
    }
    return FPosition;
  }
  std::int64_t GetSize() override { return FSize; }
  void SetSize(std::int64_t ANewSize) override { FSize = ANewSize; }

 private:
  std::int64_t FPosition = 0;
  std::int64_t FSize = 0;
};

inline sockaddr_in LoopbackAddress(std::uint16_t APort) {
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  LAddr.sin_port = htons(APort);
  return LAddr;
}

// A listening socket on 127.0.0.1 with a port the system chose.
inline int ListenOnLoopback(std::uint16_t& VPort, int ABacklog = 16) {
  int LListener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in LAddr = LoopbackAddress(0);
  if (::bind(LListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
      ::listen(LListener, ABacklog) != 0)
    throw std::runtime_error("listen failed");
  socklen_t LLen = sizeof LAddr;
  ::getsockname(LListener, reinterpret_cast<sockaddr*>(&LAddr), &LLen);
  VPort = ntohs(LAddr.sin_port);
  return LListener;
}

// A plain blocking TCP connection to 127.0.0.1:APort; -1 on failure.
inline int ConnectPlain(std::uint16_t APort) {
  int LSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in LAddr = LoopbackAddress(APort);
  if (::connect(LSocket, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0) {
    ::close(LSocket);
    return -1;
  }
  return LSocket;
}

// A listener whose thread accepts one connection, sends AFeed over and over
// until ATotal bytes have gone out, and closes.
class TSender {
 public:
  TSender(const std::string& AFeed, std::int64_t ATotal) : FFeed(AFeed), FTotal(ATotal) {
    FListener = ListenOnLoopback(FPort, 1);
    FThread = std::thread([this] { Run(); });
  }
  ~TSender() {
    FThread.join();
    ::close(FListener);
  }
  TSender(const TSender&) = delete;
  TSender& operator=(const TSender&) = delete;
  std::uint16_t Port() const { return FPort; }

 private:
  void Run() {
    int LConn = ::accept(FListener, nullptr, nullptr);
    if (LConn < 0) return;
    std::int64_t LLeft = FTotal;
    std::size_t LOffset = 0;
    while (LLeft > 0) {
      std::size_t LChunk = static_cast<std::size_t>(
          std::min<std::int64_t>(LLeft, static_cast<std::int64_t>(FFeed.size() - LOffset)));
      ssize_t LSent = ::send(LConn, FFeed.data() + LOffset, LChunk, MSG_NOSIGNAL);
      if (LSent <= 0) break;
      LLeft -= LSent;
      LOffset = (LOffset + static_cast<std::size_t>(LSent)) % FFeed.size();
    }
    ::close(LConn);
  }

  std::string FFeed;
  std::int64_t FTotal;
  int FListener = -1;
  std::uint16_t FPort = 0;
  std::thread FThread;
};

inline double PeakRssMiB() {
  rusage LUsage{};
  ::getrusage(RUSAGE_SELF, &LUsage);
  return static_cast<double>(LUsage.ru_maxrss) / 1024.0;
}

}  // namespace bench
