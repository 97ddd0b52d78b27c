// A UDP socket on 127.0.0.1 for tests: it plays a relay or a service that
// answers datagrams, with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class TUdpPeer {
 public:
  TUdpPeer() {
    FFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLen = sizeof LAddr;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) == 0 &&
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen) == 0)
      FPort = ntohs(LAddr.sin_port);
  }
  ~TUdpPeer() { ::close(FFd); }
  TUdpPeer(const TUdpPeer&) = delete;
  TUdpPeer& operator=(const TUdpPeer&) = delete;

  // 0 when the socket could not be bound.
  std::uint16_t Port() const { return FPort; }

  // One datagram; empty when none came within ATimeoutMs.
  std::string Receive(int ATimeoutMs = 5000) {
    sockaddr_in LFrom{};
    return ReceiveFrom(LFrom, ATimeoutMs);
  }

  // Waits for one datagram and answers AReply to where it came from;
  // returns what came (empty when nothing did).
  std::string AnswerOne(const std::string& AReply, int ATimeoutMs = 5000) {
    sockaddr_in LFrom{};
    std::string LData = ReceiveFrom(LFrom, ATimeoutMs);
    if (!LData.empty())
      ::sendto(FFd, AReply.data(), AReply.size(), 0, reinterpret_cast<sockaddr*>(&LFrom), sizeof LFrom);
    return LData;
  }

  bool SendTo(const std::string& ABytes, std::uint16_t APort) {
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LAddr.sin_port = htons(APort);
    return ::sendto(FFd, ABytes.data(), ABytes.size(), 0, reinterpret_cast<sockaddr*>(&LAddr),
                    sizeof LAddr) == static_cast<ssize_t>(ABytes.size());
  }

 private:
  std::string ReceiveFrom(sockaddr_in& VFrom, int ATimeoutMs) {
    pollfd LPoll{FFd, POLLIN, 0};
    if (::poll(&LPoll, 1, ATimeoutMs) != 1) return std::string();
    char LBuffer[2048];
    socklen_t LLen = sizeof VFrom;
    ssize_t LCount = ::recvfrom(FFd, LBuffer, sizeof LBuffer, 0, reinterpret_cast<sockaddr*>(&VFrom), &LLen);
    return LCount > 0 ? std::string(LBuffer, static_cast<size_t>(LCount)) : std::string();
  }

  int FFd = -1;
  std::uint16_t FPort = 0;
};
