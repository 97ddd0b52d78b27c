// A bound for tests of calls that must not hang: the call runs on a thread of
// its own, and one that is still stuck after the limit is interrupted by a
// signal (so that the test can end) and reported.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

// True when ACall returned within ALimit.
inline bool ReturnsWithin(std::chrono::milliseconds ALimit, const std::function<void()>& ACall) {
  using namespace std::chrono_literals;
  struct sigaction LAction {};
  LAction.sa_handler = [](int) {};
  sigaction(SIGUSR1, &LAction, nullptr);  // without SA_RESTART: select() gives EINTR
  std::promise<void> LDone;
  std::future<void> LFinished = LDone.get_future();
  std::thread LThread([&] {
    ACall();
    LDone.set_value();
  });
  const bool LInTime = LFinished.wait_for(ALimit) == std::future_status::ready;
  while (LFinished.wait_for(20ms) != std::future_status::ready)
    pthread_kill(LThread.native_handle(), SIGUSR1);
  LThread.join();
  return LInTime;
}
