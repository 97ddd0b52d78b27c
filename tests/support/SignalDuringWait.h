// Interrupts the calling thread with a real signal while it waits: SIGUSR1,
// through a handler installed without SA_RESTART, sent once from another
// thread ADelay after construction. A system call blocked at that moment
// ends with EINTR, which is what a program's own handlers (a child watch
// under GTK, say) do to the library's waits. The previous handler is put
// back at the end of the scope.
//
//   TSignalDuringWait LSignal(200ms);
//   ... a call that waits longer than 200 ms ...
//   EXPECT_GE(LSignal.Delivered(), 1);
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class TSignalDuringWait {
 public:
  explicit TSignalDuringWait(std::chrono::milliseconds ADelay) : FTarget(pthread_self()) {
    GHandled.store(0);
    struct sigaction LAction {};
    LAction.sa_handler = [](int) { GHandled.fetch_add(1); };
    sigemptyset(&LAction.sa_mask);
    LAction.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
    sigaction(SIGUSR1, &LAction, &FPrevious);
    FSender = std::thread([this, ADelay] {
      std::unique_lock<std::mutex> LLock(FLock);
      if (FChanged.wait_for(LLock, ADelay, [this] { return FCancelled; })) return;
      pthread_kill(FTarget, SIGUSR1);
      FSent = true;
    });
  }
  ~TSignalDuringWait() {
    {
      std::lock_guard<std::mutex> LLock(FLock);
      FCancelled = true;
    }
    FChanged.notify_all();
    FSender.join();
    sigaction(SIGUSR1, &FPrevious, nullptr);
  }
  TSignalDuringWait(const TSignalDuringWait&) = delete;
  TSignalDuringWait& operator=(const TSignalDuringWait&) = delete;

  // How often the handler has run in this scope.
  int Delivered() const { return GHandled.load(); }
  // Whether the signal has been sent yet.
  bool Sent() {
    std::lock_guard<std::mutex> LLock(FLock);
    return FSent;
  }

 private:
  static inline std::atomic<int> GHandled{0};

  pthread_t FTarget;
  struct sigaction FPrevious {};
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FCancelled = false;
  bool FSent = false;
  std::thread FSender;
};
