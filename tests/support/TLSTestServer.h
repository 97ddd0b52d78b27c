// A TLS server for tests, over OpenSSL: a thread that listens on 127.0.0.1
// (port chosen by the system), accepts connections one after the other,
// makes the handshake with the certificate given, and hands each session to
// the test's handler, which plays what the test needs at the byte level
// (a close without close_notify, records split or packed, a stall ...).
//
//   TTLSTestServer LServer(LCA.Good(), [](SSL* S, int AFd, int AIndex) {
//     TTLSTestServer::ReadHead(S);
//     TTLSTestServer::WriteAll(S, "HTTP/1.1 200 OK\r\n...");
//   });
//   std::uint16_t LPort = LServer.Start();
//   ...
//   EXPECT_TRUE(LServer.Wait()) << LServer.Error();
//
// A handler reports a failure by throwing. Every socket wait is bounded
// (StepTimeoutMs), and destruction wakes and joins the thread, so no test
// hangs on its peer. Header-only: only the programs that link OpenSSL
// include it.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "TestCA.h"

class TTLSTestServer {
 public:
  using THandler = std::function<void(SSL* ASSL, int AFd, int AIndex)>;
  struct TOptions {
    int MinVersion = TLS1_2_VERSION;
    int MaxVersion = TLS1_3_VERSION;
    int Connections = 1;        // handled one after the other
    bool Handshake = true;      // false: the handler gets the bare socket (ASSL null)
    int Tickets = -1;           // TLS 1.3 session tickets after the handshake; -1: OpenSSL's default
    int StepTimeoutMs = 10000;  // bound of every accept, receive and send
  };

  TTLSTestServer(const testca::TCertFiles& ACert, THandler AHandler)
      : TTLSTestServer(ACert, AHandler, TOptions()) {}
  TTLSTestServer(const testca::TCertFiles& ACert, THandler AHandler, const TOptions& AOptions)
      : FCert(ACert), FHandler(std::move(AHandler)), FOptions(AOptions) {}
  ~TTLSTestServer() {
    FStop = true;
    {
      std::lock_guard<std::mutex> LGuard(FLock);
      if (FListen >= 0) ::shutdown(FListen, SHUT_RDWR);
      if (FConn >= 0) ::shutdown(FConn, SHUT_RDWR);
    }
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) ::close(FListen);
    SSL_CTX_free(FContext);
  }
  TTLSTestServer(const TTLSTestServer&) = delete;
  TTLSTestServer& operator=(const TTLSTestServer&) = delete;

  std::uint16_t Start() {
    FContext = SSL_CTX_new(TLS_server_method());
    if (!FContext || SSL_CTX_use_certificate_chain_file(FContext, FCert.Cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(FContext, FCert.Key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_set_min_proto_version(FContext, FOptions.MinVersion) != 1 ||
        SSL_CTX_set_max_proto_version(FContext, FOptions.MaxVersion) != 1)
      throw std::runtime_error("TLS test server: context: " + Errors());
    // TLS 1.0 and 1.1 need the lowest security level in OpenSSL 3.
    if (FOptions.MaxVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(FContext, 0);
    if (FOptions.Tickets >= 0) SSL_CTX_set_num_tickets(FContext, static_cast<size_t>(FOptions.Tickets));
    SSL_CTX_set_tlsext_servername_callback(FContext, &TTLSTestServer::OnServerName);
    SSL_CTX_set_tlsext_servername_arg(FContext, this);

    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLen = sizeof LAddr;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
        ::listen(FListen, 16) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&LAddr), &LLen) != 0)
      throw std::runtime_error("TLS test server: listen failed");
    FPort = ntohs(LAddr.sin_port);
    FThread = std::thread([this] { Run(); });
    return FPort;
  }
  std::uint16_t Port() const { return FPort; }

  // Waits (at most AMilliseconds) for every connection to be handled; true
  // when all handlers ran to their end.
  bool Wait(int AMilliseconds = 30000) {
    for (int I = 0; I < AMilliseconds / 10 && !FDone; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!FDone) return false;
    if (FThread.joinable()) FThread.join();
    return Error().empty();
  }
  std::string Error() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FError;
  }
  int Accepted() const { return FAccepted.load(); }
  // The SNI name of the last handshake; empty when the client sent none.
  std::string ServerName() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FServerName;
  }
  bool SentServerName() const { return FSawServerName.load(); }

  // ---- Helpers for handlers; each throws on failure.
  // Reads until the bytes end with a blank line (a request head).
  static std::string ReadHead(SSL* ASSL) {
    std::string LHead;
    char LByte;
    while (LHead.size() < 4 || LHead.compare(LHead.size() - 4, 4, "\r\n\r\n") != 0) {
      if (SSL_read(ASSL, &LByte, 1) != 1)
        throw std::runtime_error("TLS test server: read failed: " + Errors());
      LHead += LByte;
    }
    return LHead;
  }
  // Reads exactly ACount bytes.
  static std::string ReadExactly(SSL* ASSL, size_t ACount) {
    std::string LData(ACount, '\0');
    size_t LGot = 0;
    while (LGot < ACount) {
      size_t N = 0;
      if (SSL_read_ex(ASSL, LData.data() + LGot, ACount - LGot, &N) != 1)
        throw std::runtime_error("TLS test server: read failed: " + Errors());
      LGot += N;
    }
    return LData;
  }
  static void WriteAll(SSL* ASSL, const std::string& AData) {
    size_t LDone = 0;
    while (LDone < AData.size()) {
      size_t N = 0;
      if (SSL_write_ex(ASSL, AData.data() + LDone, AData.size() - LDone, &N) != 1)
        throw std::runtime_error("TLS test server: write failed: " + Errors());
      LDone += N;
    }
  }
  // Sends close_notify and waits for the client's (or its close).
  static void CloseNotify(SSL* ASSL) {
    if (SSL_shutdown(ASSL) == 0) {
      char LByte;
      while (SSL_read(ASSL, &LByte, 1) > 0) {
      }
    }
  }
  static std::string Errors() {
    std::string LResult;
    while (unsigned long E = ERR_get_error()) {
      char LBuf[256];
      ERR_error_string_n(E, LBuf, sizeof LBuf);
      if (!LResult.empty()) LResult += "; ";
      LResult += LBuf;
    }
    return LResult;
  }

 private:
  static int OnServerName(SSL* ASSL, int* /*AAlert*/, void* AArg) {
    auto* LSelf = static_cast<TTLSTestServer*>(AArg);
    const char* LName = SSL_get_servername(ASSL, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> LGuard(LSelf->FLock);
    LSelf->FServerName = LName ? LName : "";
    if (LName) LSelf->FSawServerName = true;
    return SSL_TLSEXT_ERR_OK;
  }

  void Fail(const std::string& AWhy) {
    std::lock_guard<std::mutex> LGuard(FLock);
    if (FError.empty()) FError = AWhy;
  }

  void Run() {
    // OpenSSL's socket BIO writes without MSG_NOSIGNAL: a client that has
    // gone must give this thread EPIPE, not the process a SIGPIPE (a signal
    // raised by a write goes to the writing thread, so blocking it here is
    // enough).
    sigset_t LPipe;
    sigemptyset(&LPipe);
    sigaddset(&LPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &LPipe, nullptr);
    for (int I = 0; I < FOptions.Connections && !FStop; ++I) {
      pollfd LPoll{FListen, POLLIN, 0};
      if (::poll(&LPoll, 1, FOptions.StepTimeoutMs) <= 0 || FStop) {
        Fail("no connection " + std::to_string(I) + " within the step time-out");
        break;
      }
      const int LFd = ::accept(FListen, nullptr, nullptr);
      if (LFd < 0) {
        Fail("accept failed");
        break;
      }
      ++FAccepted;
      {
        std::lock_guard<std::mutex> LGuard(FLock);
        FConn = LFd;
      }
      timeval LTimeout{FOptions.StepTimeoutMs / 1000, (FOptions.StepTimeoutMs % 1000) * 1000};
      ::setsockopt(LFd, SOL_SOCKET, SO_RCVTIMEO, &LTimeout, sizeof LTimeout);
      ::setsockopt(LFd, SOL_SOCKET, SO_SNDTIMEO, &LTimeout, sizeof LTimeout);
      SSL* LSSL = nullptr;
      try {
        if (FOptions.Handshake) {
          LSSL = SSL_new(FContext);
          SSL_set_fd(LSSL, LFd);
          if (SSL_accept(LSSL) != 1)
            throw std::runtime_error("TLS test server: handshake failed: " + Errors());
        }
        FHandler(LSSL, LFd, I);
      } catch (const std::exception& E) {
        Fail(std::string("connection ") + std::to_string(I) + ": " + E.what());
      }
      ERR_clear_error();
      SSL_free(LSSL);
      {
        std::lock_guard<std::mutex> LGuard(FLock);
        FConn = -1;
      }
      ::close(LFd);
    }
    FDone = true;
  }

  testca::TCertFiles FCert;
  THandler FHandler;
  TOptions FOptions;
  SSL_CTX* FContext = nullptr;
  int FListen = -1;
  int FConn = -1;
  std::uint16_t FPort = 0;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDone{false};
  std::atomic<int> FAccepted{0};
  std::atomic<bool> FSawServerName{false};
  mutable std::mutex FLock;
  std::string FError;
  std::string FServerName;
};
