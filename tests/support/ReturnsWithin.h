// A bound for tests of calls that must not hang: the call runs on a thread of
// its own. One that is still stuck after the limit is released by a
// shutdown() of the sockets it may wait on (a signal would not do: the
// library takes interrupted waits up again) and reported. One that stays
// stuck even so ends the test program, since its thread, which refers to the
// test's variables, cannot be left behind.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <thread>

// True when ACall returned within ALimit. AUnstick: the descriptors to shut
// down if it did not.
inline bool ReturnsWithin(std::chrono::milliseconds ALimit, const std::function<void()>& ACall,
                          std::initializer_list<int> AUnstick = {}) {
  using namespace std::chrono_literals;
  std::promise<void> LDone;
  std::future<void> LFinished = LDone.get_future();
  std::thread LThread([&] {
    ACall();
    LDone.set_value();
  });
  const bool LInTime = LFinished.wait_for(ALimit) == std::future_status::ready;
  if (!LInTime) {
    for (int LFd : AUnstick) shutdown(LFd, SHUT_RDWR);
    if (LFinished.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "ReturnsWithin: the call is still blocked after the shutdown of its sockets\n");
      std::abort();
    }
  }
  LThread.join();
  return LInTime;
}
