// A control connection of its own for the peer tests, over a plain socket
// so that the oracle does not depend on the code under test: it logs in,
// subscribes to signal events and tells whether "650 SIGNAL NEWNYM" came,
// which Tor sends for each NEWNYM that takes effect.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

class TTorWatcher {
 public:
  // ALogin is the whole AUTHENTICATE line without its CR LF.
  TTorWatcher(std::uint16_t APort, const std::string& ALogin) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_port = htons(APort);
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(FFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) != 0) {
      FError = std::string("connect: ") + std::strerror(errno);
      return;
    }
    const std::string LLogin = ALogin + "\r\nSETEVENTS SIGNAL\r\n";
    if (send(FFd, LLogin.data(), LLogin.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(LLogin.size())) {
      FError = "send failed";
      return;
    }
    for (const char* LWhat : {"AUTHENTICATE", "SETEVENTS"}) {
      std::string LLine = ReadLine(5000);
      if (LLine != "250 OK") {
        FError = std::string(LWhat) + " got \"" + LLine + "\"";
        return;
      }
    }
    FReady = true;
  }
  ~TTorWatcher() {
    if (FFd >= 0) close(FFd);
  }
  TTorWatcher(const TTorWatcher&) = delete;
  TTorWatcher& operator=(const TTorWatcher&) = delete;

  // The login lines for a password and for a cookie file.
  static std::string PasswordLogin(const std::string& APassword) {
    return "AUTHENTICATE \"" + APassword + "\"";
  }
  static std::string CookieLogin(const std::string& ACookieFile) {
    std::ifstream LIn(ACookieFile, std::ios::binary);
    const std::string LCookie((std::istreambuf_iterator<char>(LIn)), std::istreambuf_iterator<char>());
    static const char KDigits[] = "0123456789abcdef";
    std::string LLine = "AUTHENTICATE ";
    for (unsigned char c : LCookie) {
      LLine += KDigits[c >> 4];
      LLine += KDigits[c & 15];
    }
    return LLine;
  }

  bool Ready() const { return FReady; }
  const std::string& Error() const { return FError; }

  // True when "650 SIGNAL NEWNYM" arrives within AMilliseconds.
  bool SawNewnym(int AMilliseconds) {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    for (;;) {
      auto LLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
      if (LLeft.count() <= 0) return false;
      if (ReadLine(static_cast<int>(LLeft.count())) == "650 SIGNAL NEWNYM") return true;
    }
  }

 private:
  // The next line without its CR LF; empty when none comes in time.
  std::string ReadLine(int AMilliseconds) {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    for (;;) {
      size_t LEnd = FPending.find("\r\n");
      if (LEnd != std::string::npos) {
        std::string LLine = FPending.substr(0, LEnd);
        FPending.erase(0, LEnd + 2);
        return LLine;
      }
      auto LLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
      pollfd LPoll{FFd, POLLIN, 0};
      if (LLeft.count() <= 0 || poll(&LPoll, 1, static_cast<int>(LLeft.count())) != 1) return std::string();
      char LBuffer[1024];
      ssize_t LRead = recv(FFd, LBuffer, sizeof(LBuffer), 0);
      if (LRead <= 0) return std::string();
      FPending.append(LBuffer, static_cast<size_t>(LRead));
    }
  }

  int FFd = -1;
  bool FReady = false;
  std::string FError;
  std::string FPending;
};
