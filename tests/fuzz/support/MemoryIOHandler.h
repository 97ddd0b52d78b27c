// An I/O handler that serves a peer's bytes from memory: the fuzz targets of
// the readers that normally sit on a socket (HTTP replies, SOCKS replies,
// Tor's control replies) get every byte of an input through the real
// buffering, line and count rules of the base handler, at memory speed and
// without any network.
//
// The peer is a script shared between the handler and the target: the bytes
// to deliver, how many each receive may take at most (cycled, so that
// replies arrive cut at odd places), what happens when the bytes are gone
// (an orderly close, or silence that makes a wait time out), and, filled in
// as the handler runs, every byte written and how far the reader had
// consumed the peer's bytes at each write and at each close. A reopened
// handler goes on with the bytes that were not delivered yet.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "IdIOHandler.h"

namespace fuzz {

// Raised by Open when the script has nothing left for a new connection, as
// a refused connect would be.
class EFuzzConnectRefused : public EIdException {
 public:
  using EIdException::EIdException;
};

struct TMemoryScript {
  // ---- Set by the target
  std::string Bytes;
  // The largest receive, cycled; empty or 0 means the receive block size.
  std::vector<std::size_t> Segments;
  // When the bytes are gone: true, the peer stays silent (every wait times
  // out); false, it closes in order.
  bool StallAtEnd = false;
  // At most this many opens succeed.
  int MaxOpens = 1;

  // ---- Filled in by the handler
  std::size_t Delivered = 0;
  int Opens = 0;
  std::string Written;
  struct TWrite {
    std::string Bytes;
    // Bytes of the peer taken out of the input buffer (or dropped with it)
    // when the write happened.
    std::size_t Consumed;
  };
  std::vector<TWrite> Writes;
  // As Consumed, when an open connection was last closed.
  std::size_t ConsumedAtClose = 0;
  bool Closed = false;

  std::size_t Remaining() const { return Bytes.size() - Delivered; }
};

using TMemoryScriptPtr = std::shared_ptr<TMemoryScript>;

class TMemoryIOHandler : public TIdIOHandler {
 public:
  // A handler made by the library itself (as the default handler class)
  // takes the script set here; one the target makes can be given its own.
  static void SetNextScript(TMemoryScriptPtr AScript);
  void SetScript(TMemoryScriptPtr AScript) { FScript = std::move(AScript); }
  const TMemoryScriptPtr& GetScript() const { return FScript; }

  // The peer's bytes that the reader has taken out of the input buffer so
  // far (bytes dropped with a cleared buffer count as taken).
  std::size_t Consumed() const;

  void InitComponent() override;
  void Open() override;
  void Close() override;
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  bool Readable(int AMSec = IdTimeoutDefault) override;

 protected:
  int ReadDataFromSource(TIdBytes& VBuffer) override;
  int WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) override;
  bool SourceIsAvailable() override { return FSourceOpen; }
  int CheckForError(int ALastResult) override { return ALastResult; }
  void RaiseError(int AError) override;

 private:
  void NoteClose();

  TMemoryScriptPtr FScript;
  bool FSourceOpen = false;
  std::size_t FSegmentIndex = 0;
};

}  // namespace fuzz
