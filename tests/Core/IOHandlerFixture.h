// The fixture of the I/O handler tests: an opened handler over a socket
// pair, and a peer that can also send from a second thread after delays.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SocketPairIOHandler.h"

class IOHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    H = TComponent::Create<TSocketPairIOHandler>();
    H->Open();
  }

  void TearDown() override {
    JoinPeer();
    FreeObject(H);
  }

  // Sends each piece after its delay in milliseconds, from a second thread;
  // then, with AShutdownAfter, ends the peer's sending side.
  void PeerWriteLater(std::vector<std::pair<int, std::string>> APieces, bool AShutdownAfter = false) {
    FPeer.emplace_back([this, APieces = std::move(APieces), AShutdownAfter] {
      for (const auto& [LDelay, LData] : APieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(LDelay));
        H->PeerWrite(LData);
      }
      if (AShutdownAfter) H->PeerShutdownWrite();
    });
  }

  void JoinPeer() {
    for (auto& LThread : FPeer) LThread.join();
    FPeer.clear();
  }

  static std::string Bytes(const TIdBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }

  TSocketPairIOHandler* H = nullptr;

 private:
  std::vector<std::thread> FPeer;
};

// Milliseconds that AFunc takes.
template <class F>
long long ElapsedMs(F&& AFunc) {
  auto LStart = std::chrono::steady_clock::now();
  AFunc();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - LStart)
      .count();
}
