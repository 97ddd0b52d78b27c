/*
 * Plays the peer's side of a connection out of a shared script. Reads copy from the script's bytes
 * and advance its delivery count, while writes are appended to it. Subtracting what still sits in
 * the input buffer from that count gives the reader's progress, which is recorded at each write
 * and close.
 */
#include "MemoryIOHandler.h"

#include <algorithm>
#include <cstring>

namespace fuzz {

namespace {
TMemoryScriptPtr& NextScript() {
  static TMemoryScriptPtr LScript;
  return LScript;
}
}  // namespace

void TMemoryIOHandler::SetNextScript(TMemoryScriptPtr AScript) {
  NextScript() = std::move(AScript);
}

void TMemoryIOHandler::InitComponent() {
  TIdIOHandler::InitComponent();
  // The pending script is not cleared, so later handlers share it and continue at its delivery
  // position until another is set.
  FScript = NextScript();
  if (!FScript) FScript = std::make_shared<TMemoryScript>();
}

std::size_t TMemoryIOHandler::Consumed() const {
  return FScript->Delivered - static_cast<std::size_t>(FInputBuffer->GetSize());
}

void TMemoryIOHandler::NoteClose() {
  if (!FScript || !FInputBuffer) return;
  FScript->ConsumedAtClose = Consumed();
  FScript->Closed = true;
}

void TMemoryIOHandler::Open() {
  const bool LReopen = FScript->Opens > 0;
  // A first open may succeed with no bytes at all; a later one also needs undelivered bytes.
  if (FScript->Opens >= FScript->MaxOpens || (LReopen && FScript->Remaining() == 0))
    throw EFuzzConnectRefused("connection refused by the script");
  TIdIOHandler::Open();
  ++FScript->Opens;
  FSourceOpen = true;
  FScript->Closed = false;
}

void TMemoryIOHandler::Close() {
  // What the reader had taken when the connection ended; a clean-up that
  // empties the buffer afterwards, or a second close, does not count.
  const bool LWasOpen = FSourceOpen;
  FSourceOpen = false;
  TIdIOHandler::Close();
  if (LWasOpen) NoteClose();
}

void TMemoryIOHandler::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool LDisconnected;
  if (FClosedGracefully) {
    if (FSourceOpen) Close();
    LDisconnected = true;
  } else {
    LDisconnected = !FSourceOpen;
  }
  // Bytes still buffered hold back the exception unless the caller ignores the buffer.
  if (LDisconnected && ARaiseExceptionIfDisconnected && (FInputBuffer->GetSize() == 0 || AIgnoreBuffer))
    RaiseConnClosedGracefully();
}

bool TMemoryIOHandler::Readable(int /*AMSec*/) {
  if (!FSourceOpen) return false;
  // With no bytes left and no stall this is true, so the following read runs and returns 0.
  return FScript->Remaining() > 0 || !FScript->StallAtEnd;
}

int TMemoryIOHandler::ReadDataFromSource(TIdBytes& VBuffer) {
  std::size_t LCount = std::min(VBuffer.size(), FScript->Remaining());
  if (!FScript->Segments.empty()) {
    // With segments {3, 0}, ten bytes and room for eight, the receives give 3, then 7.
    const std::size_t LSegment = FScript->Segments[FSegmentIndex++ % FScript->Segments.size()];
    if (LSegment > 0) LCount = std::min(LCount, LSegment);
  }
  if (LCount == 0) return 0;
  std::memcpy(VBuffer.data(), FScript->Bytes.data() + FScript->Delivered, LCount);
  FScript->Delivered += LCount;
  return static_cast<int>(LCount);
}

int TMemoryIOHandler::WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) {
  std::string LBytes(reinterpret_cast<const char*>(ABuffer.data()) + AOffset,
                     static_cast<std::size_t>(ALength));
  FScript->Written += LBytes;
  FScript->Writes.push_back({std::move(LBytes), Consumed()});
  return ALength;
}

void TMemoryIOHandler::RaiseError(int AError) {
  throw EIdException("memory handler error " + std::to_string(AError));
}

}  // namespace fuzz
