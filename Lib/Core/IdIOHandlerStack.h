// The socket I/O handler over the process-wide socket stack: resolves the
// first hop, connects (blocking, or without blocking under a time-out),
// hands the fresh connection to an enabled transparent proxy, and maps the
// handler's raw transfers onto its socket handle. It is the default handler
// class: a TCP client without a handler makes one of these.
#pragma once

#include "IdIOHandlerSocket.h"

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

  // Connects without blocking, waiting at most ATimeout milliseconds;
  // when AByDeadline, that time is what the handler's Deadline leaves, and
  // running out of it raises EIdDeadlinePassed.
  void DoConnectTimeout(int ATimeout, bool AByDeadline = false);
};
