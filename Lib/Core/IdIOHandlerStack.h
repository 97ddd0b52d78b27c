// The socket I/O handler over the process-wide socket stack: resolves the
// first hop, connects (blocking, or on a connect thread under a time-out),
// hands the fresh connection to an enabled transparent proxy, and maps the
// handler's raw transfers onto its socket handle. It is the default handler
// class: a TCP client without a handler makes one of these.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "IdIOHandlerSocket.h"

// One connect attempt made under a time-out, on its own thread. The socket
// handle is not owned; an exception raised by the connect is kept for the
// caller to re-raise (or dropped with the object).
class TIdConnectThread {
 public:
  // Starts the thread; ABinding is stored before it runs.
  explicit TIdConnectThread(TIdSocketHandle* ABinding);
  TIdConnectThread(const TIdConnectThread&) = delete;
  TIdConnectThread& operator=(const TIdConnectThread&) = delete;
  // Waits for the thread to end.
  ~TIdConnectThread();

  // Set when the body has ended, whether the connect succeeded or raised.
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  void Terminate() { FTerminateRequested.store(true, std::memory_order_release); }
  bool TerminateRequested() const { return FTerminateRequested.load(std::memory_order_acquire); }
  void WaitFor();
  // Waits until the body has ended or AMSec milliseconds have passed;
  // returns Terminated. The body wakes the wait as it ends.
  bool WaitForEnd(int AMSec);

  // Read these only after Terminated or WaitFor.
  bool ExceptionOccurred() const { return FExceptionOccurred; }
  // Takes the kept exception out of the thread object (null when none).
  std::exception_ptr TakeException();

 private:
  void Execute();

  TIdSocketHandle* FBinding;
  std::exception_ptr FException;
  bool FExceptionOccurred = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FTerminateRequested{false};
  std::mutex FEndLock;
  std::condition_variable FEnded;
  std::thread FThread;
};

class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  // Reads what has already arrived (without waiting) so that a peer's close
  // is noticed; true while a socket is open and the peer has not closed, or
  // while unread input remains.
  bool Connected() override;
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  bool Readable(int AMSec = IdTimeoutDefault) override;

 protected:
  void ConnectClient() override;
  // One receive into VBuffer; 0 when the peer has closed. Failures raise.
  int ReadDataFromSource(TIdBytes& VBuffer) override;
  // The same straight into the caller's memory; an interrupted receive is
  // made again. Without ADontWait a poll waits when nothing is there.
  int ReadDataFromSourceInto(std::uint8_t* ADest, int ACount, bool ADontWait = false) override;
  // A wait without limit is left to the receive (which polls only when
  // nothing is there), a time-out of 0 is a receive that does not wait,
  // unless the anti-freeze needs its turn.
  bool ReceiveWaitsForData(int ATimeout) override;
  // One send; failures raise.
  int WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) override;

  // Connects on a connect thread, waiting at most ATimeout milliseconds;
  // when AByDeadline, that time is what the handler's Deadline leaves, and
  // running out of it raises EIdDeadlinePassed.
  void DoConnectTimeout(int ATimeout, bool AByDeadline = false);
};
