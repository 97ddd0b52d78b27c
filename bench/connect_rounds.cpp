// Drives short connect / request / answer / close rounds against a loopback
// listener, so that `strace -c` can count the system calls of one round: the
// TCP client's road beside a plain socket loop's. It measures no time (the
// benchmarks beside it do); the listener runs as a process of its own so that
// its calls stay out of the client's count.
//
//   connect_rounds serve ROUNDS          listens on 127.0.0.1, prints the
//                                        port, answers ROUNDS rounds, exits
//   connect_rounds plain ROUNDS PORT     the rounds with bare socket calls
//   connect_rounds library ROUNDS PORT   the rounds with TIdTCPClient
//
// One round: connect, send a two-line request in one write, read the one-line
// answer, close. The listener closes after answering.
//
// Counting (bash; subtract a run of 0 rounds for the start-up calls):
//   exec 3< <(build/bench/connect_rounds serve 1000); read -u 3 PORT
//   strace -f -c build/bench/connect_rounds library 1000 $PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IdCoreInit.h"
#include "IdIOHandler.h"
#include "IdTCPClient.h"

namespace {

const std::string KRequest = "HELLO exitwatch\r\nX-Round: 1\r\n";
const std::string KAnswer = "OK\r\n";

int Serve(int ARounds) {
  int LListener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t LLen = sizeof LAddr;
  if (LListener < 0 || ::bind(LListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
      ::listen(LListener, 128) != 0 ||
      ::getsockname(LListener, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%u\n", ntohs(LAddr.sin_port));
  std::fflush(stdout);
  for (int i = 0; i < ARounds; ++i) {
    int LConn = ::accept(LListener, nullptr, nullptr);
    if (LConn < 0) {
      std::perror("accept");
      return 1;
    }
    std::string LGot;
    char LBuffer[512];
    while (LGot.size() < KRequest.size()) {
      ssize_t LCount = ::recv(LConn, LBuffer, sizeof LBuffer, 0);
      if (LCount <= 0) break;
      LGot.append(LBuffer, static_cast<size_t>(LCount));
    }
    if (LGot != KRequest) std::fprintf(stderr, "round %d: unexpected request\n", i);
    ::send(LConn, KAnswer.data(), KAnswer.size(), MSG_NOSIGNAL);
    ::close(LConn);
  }
  ::close(LListener);
  return 0;
}

int Plain(int ARounds, std::uint16_t APort) {
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_port = htons(APort);
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < ARounds; ++i) {
    int LFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (LFd < 0 || ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0) {
      std::perror("connect");
      return 1;
    }
    ::send(LFd, KRequest.data(), KRequest.size(), MSG_NOSIGNAL);
    std::string LGot;
    char LBuffer[512];
    while (LGot.find('\n') == std::string::npos) {
      ssize_t LCount = ::recv(LFd, LBuffer, sizeof LBuffer, 0);
      if (LCount <= 0) break;
      LGot.append(LBuffer, static_cast<size_t>(LCount));
    }
    if (LGot != KAnswer) std::fprintf(stderr, "round %d: unexpected answer\n", i);
    ::close(LFd);
  }
  return 0;
}

int Library(int ARounds, std::uint16_t APort) {
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetHost("127.0.0.1");
  LClient->SetPort(APort);
  for (int i = 0; i < ARounds; ++i) {
    LClient->Connect();
    LClient->GetIOHandler()->Write(KRequest);
    std::string LLine = LClient->GetIOHandler()->ReadLn();
    if (LLine + "\r\n" != KAnswer) std::fprintf(stderr, "round %d: unexpected answer\n", i);
    LClient->Disconnect();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s serve ROUNDS | plain ROUNDS PORT | library ROUNDS PORT\n", argv[0]);
    return 2;
  }
  const std::string LMode = argv[1];
  const int LRounds = std::atoi(argv[2]);
  if (LMode == "serve") return Serve(LRounds);
  if (argc < 4) return 2;
  const auto LPort = static_cast<std::uint16_t>(std::atoi(argv[3]));
  if (LMode == "plain") return Plain(LRounds, LPort);
  if (LMode == "library") {
    const TIdCoreScope LLibraries;
    return Library(LRounds, LPort);
  }
  return 2;
}
