// The first-in first-out byte queue behind every I/O handler: received bytes
// are appended at the tail, reads search it for terminators and take bytes
// from the head.
//
// Removing from the head only moves an index; the storage is compacted when
// the dead space at the head grows past the growth factor, or before an
// append to a buffer whose head is not at 0. Growth leaves GrowthFactor
// spare bytes, and shrinking after a removal keeps at most that many.
//
// A buffer that retains its storage (the I/O handler's input buffer) keeps
// the block it receives into instead: removing only moves the head, even
// when it empties the buffer, and the dead space at the head is reclaimed
// when the tail needs room, so a stream of receives and small reads neither
// allocates nor moves bytes beyond the unread remainder of a block.
//
// Not locked: one handler uses it from one thread at a time. Each buffer
// holds one use of the socket stack, whose byte-order conversions its typed
// reads and writes use.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "IdComponent.h"
#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdStack.h"
#include "Streams.h"
#include "SysUtils.h"

class TIdBuffer;

// Told after every Remove, with the count the caller asked to remove.
using TIdBufferBytesRemoved = std::function<void(TIdBuffer* ASender, int ABytes)>;

inline constexpr int GIdBufferGrowthFactorDefault = 2048;

class TIdBuffer : public TObject {
 public:
  TIdBuffer();
  explicit TIdBuffer(int AGrowthFactor);
  explicit TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved);
  // A buffer holding the first ALength bytes of ABytes (all when negative).
  TIdBuffer(const TIdBytes& ABytes, int ALength);
  ~TIdBuffer() override;

  // Releases the storage (a retained block of up to 64 KiB is kept); the
  // removal event is not called.
  void Clear();
  // Moves the unread bytes to the front; with ACanShrink, also cuts spare
  // room beyond the growth factor.
  void CompactHead(bool ACanShrink = true);

  // ---- Writing. A destination index of -1 appends; 0 <= index <= Size
  // inserts the bytes in front of the unread byte at that index.
  void Write(const TIdBytes& ABytes, int ADestIndex = -1);
  void Write(const TIdBytes& ABytes, int ALength, int AOffset, int ADestIndex = -1);
  void Write(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr, int ADestIndex = -1,
             const IIdTextEncodingPtr& ASrcEncoding = nullptr);
  // AByteCount < 0: from the stream's position to its end; 0: the whole
  // stream from its start; > 0: that many bytes from the position.
  void Write(TStream* AStream, std::int64_t AByteCount = 0);
  // Typed values, stored in network byte order.
  void Write(std::uint8_t AValue, int ADestIndex = -1);
  void Write(std::uint16_t AValue, int ADestIndex = -1);
  void Write(std::uint32_t AValue, int ADestIndex = -1);
  void Write(std::uint64_t AValue, int ADestIndex = -1);
  void Write(const TIdIPv6Address& AValue, int ADestIndex = -1);
  // Room for at least ACount bytes right after the unread ones, for a
  // receive straight into the buffer: the unread bytes move to the front, or
  // the storage grows, only when the tail is too short. Returns where the
  // bytes go; CommitWrite then adds the first ACount of them (at most what
  // was prepared).
  // A large receive's room starts on a cache-line boundary.
  std::uint8_t* PrepareWrite(int ACount);
  void CommitWrite(int ACount);

  // ---- Searching, positions counted from the head
  // The first occurrence at or after AStartPos, -1 if none. An empty buffer
  // gives -1; otherwise an empty terminator or a start outside 0..Size-1
  // raises.
  int IndexOf(const TIdBytes& ABytes, int AStartPos = 0) const;
  inline int IndexOf(std::uint8_t AByte, int AStartPos = 0) const;
  int IndexOf(const std::string& AString, int AStartPos = 0,
              const IIdTextEncodingPtr& AByteEncoding = nullptr,
              const IIdTextEncodingPtr& ASrcEncoding = nullptr) const;
  std::uint8_t PeekByte(int AIndex) const {
    if (FSize == 0 || AIndex < 0 || AIndex >= FSize) RaisePeekError();
    return FBytes[static_cast<size_t>(FHeadIndex + AIndex)];
  }

  // ---- Removing and extracting
  // Drops bytes from the head, then calls the removal event.
  inline void Remove(int AByteCount);
  // A negative count takes everything. With AAppend the bytes go to the end
  // of VBytes, otherwise to its start (VBytes grows as needed but never
  // shrinks). AIndex >= 0 takes the bytes at that position instead of the
  // head (the bytes after them close up).
  void ExtractToBytes(TIdBytes& VBytes, int AByteCount = -1, bool AAppend = true, int AIndex = -1);
  // Empty encodings: the bytes are read with Encoding (then the process
  // default), the result is in AnsiEncoding (then the OS default).
  TIdByteString ExtractToString(int AByteCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr,
                                const IIdTextEncodingPtr& ADestEncoding = nullptr);
  TIdByteString Extract(int AByteCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr,
                        const IIdTextEncodingPtr& ADestEncoding = nullptr) {
    return ExtractToString(AByteCount, AByteEncoding, ADestEncoding);
  }
  void ExtractToStream(TStream* AStream, int AByteCount = -1, int AIndex = -1);
  // A line that ends where a terminator of ATermLength bytes starts, at
  // ATermPos: its bytes as text, converted as ExtractToString does (with
  // ADropCR, a CR right before the terminator is left out), then the line
  // and its terminator removed in one Remove, so the removal event sees one
  // count.
  inline std::string ExtractLine(int ATermPos, int ATermLength, bool ADropCR,
                                 const IIdTextEncodingPtr& AByteEncoding = nullptr,
                                 const IIdTextEncodingPtr& ADestEncoding = nullptr);
  // The value's bytes at the head (or at AIndex), removed; with AConvert
  // they are taken as network byte order.
  std::uint8_t ExtractToUInt8(int AIndex = -1);
  std::uint16_t ExtractToUInt16(int AIndex = -1, bool AConvert = true);
  std::uint32_t ExtractToUInt32(int AIndex = -1, bool AConvert = true);
  std::uint64_t ExtractToUInt64(int AIndex = -1, bool AConvert = true);
  void ExtractToIPv6(int AIndex, TIdIPv6Address& VAddress);

  // The unread bytes as text (Encoding / AnsiEncoding), left in place.
  TIdByteString AsString() const;
  // Writes the unread bytes to AStream, leaving them in place.
  void SaveToStream(TStream* AStream) const;

  // ---- Properties
  int GetSize() const { return FSize; }
  int Size() const { return FSize; }
  int GetCapacity() const { return static_cast<int>(FBytes.size()); }
  // Below Size raises; otherwise compacts and sets the storage length.
  void SetCapacity(int AValue);
  int GetGrowthFactor() const { return FGrowthFactor; }
  void SetGrowthFactor(int AValue) { FGrowthFactor = AValue; }
  const IIdTextEncodingPtr& GetEncoding() const { return FByteEncoding; }
  void SetEncoding(const IIdTextEncodingPtr& AValue) { FByteEncoding = AValue; }
  const IIdTextEncodingPtr& GetAnsiEncoding() const { return FAnsiEncoding; }
  void SetAnsiEncoding(const IIdTextEncodingPtr& AValue) { FAnsiEncoding = AValue; }
  const TIdBufferBytesRemoved& GetOnBytesRemoved() const { return FOnBytesRemoved; }
  // Also ends a read-progress owner's claim (below): an event set here is
  // called after every Remove.
  void SetOnBytesRemoved(TIdBufferBytesRemoved AValue) {
    FOnBytesRemoved = std::move(AValue);
    FReadProgressOwner = nullptr;
  }
  // For an event that only reports AOwner's read progress: while AOwner
  // (through its work-target chain) has no unit of reading work begun, the
  // event would count nothing, so it is not called at all.
  void SetReadProgressOwner(const TIdComponent* AOwner) { FReadProgressOwner = AOwner; }
  // The index of the first unread byte in the storage.
  int GetHeadIndex() const { return FHeadIndex; }
  // See the note at the top; off by default.
  bool GetRetainStorage() const { return FRetainStorage; }
  void SetRetainStorage(bool AValue) { FRetainStorage = AValue; }

 private:
  // Raises EIdNotEnoughDataInBuffer unless AByteCount bytes are buffered.
  void CheckByteCount(int AByteCount, int AIndex) const {
    if (AIndex > FSize || AByteCount > (AIndex < 0 ? FSize : FSize - AIndex)) RaiseNotEnoughData(AByteCount);
  }
  [[noreturn]] void RaiseNotEnoughData(int AByteCount) const;
  // "No bytes in buffer." or "Index out of bounds.".
  [[noreturn]] void RaisePeekError() const;
  [[noreturn]] void RaiseInvalidStartPos() const;
  // The removal event, unless it is a read-progress owner's with nothing to
  // count.
  void NotifyRemoved(int AByteCount) {
    if (FOnBytesRemoved && (!FReadProgressOwner || FReadProgressOwner->WorkInProgress(wmRead)))
      FOnBytesRemoved(this, AByteCount);
  }
  // The first ALength unread bytes as they are, then ACount bytes removed.
  // A call of its own whose one named result is made right in the caller's
  // (inlined into a larger function, the text would be moved once more).
  [[gnu::noinline]] std::string TakeRawLine(int ALength, int ACount);
  // The part of Remove that moves or releases storage.
  void AfterRemove();
  // PrepareWrite for a large receive, its room on a cache-line boundary.
  std::uint8_t* PrepareAlignedWrite(int ACount);
  // ExtractLine beyond its inline case: a conversion between two
  // encodings, and the checks that raise.
  std::string ExtractConvertedLine(int ATermPos, int ATermLength, bool ADropCR,
                                   const IIdTextEncodingPtr& AByteEncoding,
                                   const IIdTextEncodingPtr& ADestEncoding);
  // The unread bytes start here.
  const std::uint8_t* Head() const { return FBytes.data() + FHeadIndex; }
  // Copies ACount bytes at AIndex (-1: the head) to ADest and removes them.
  void TakeBytes(std::uint8_t* ADest, int ACount, int AIndex);
  // Removes ACount bytes at AIndex from the middle of the unread bytes.
  void RemoveAt(int AIndex, int ACount);
  void WriteRaw(const std::uint8_t* ABytes, int ACount, int ADestIndex);

  TIdBytes FBytes;
  IIdTextEncodingPtr FByteEncoding;
  IIdTextEncodingPtr FAnsiEncoding;
  int FGrowthFactor = GIdBufferGrowthFactorDefault;
  int FHeadIndex = 0;
  TIdBufferBytesRemoved FOnBytesRemoved;
  const TIdComponent* FReadProgressOwner = nullptr;
  int FSize = 0;
  bool FRetainStorage = false;
};

// The calls of every line read, kept inline.

int TIdBuffer::IndexOf(std::uint8_t AByte, int AStartPos) const {
  if (FSize == 0) return -1;
  if (AStartPos < 0 || AStartPos >= FSize) RaiseInvalidStartPos();
  const std::uint8_t* LHead = Head();
  const void* LHit = std::memchr(LHead + AStartPos, AByte, static_cast<size_t>(FSize - AStartPos));
  return LHit ? static_cast<int>(static_cast<const std::uint8_t*>(LHit) - LHead) : -1;
}

void TIdBuffer::Remove(int AByteCount) {
  // A negative count names no bytes; moving the head back would expose
  // bytes already consumed.
  if (AByteCount < 0) return;
  if (AByteCount < FSize) {
    FHeadIndex += AByteCount;
    FSize -= AByteCount;
    if (FHeadIndex > FGrowthFactor && !FRetainStorage) AfterRemove();
  } else if (FRetainStorage) {
    FHeadIndex = 0;
    FSize = 0;
  } else {
    Clear();
  }
  NotifyRemoved(AByteCount);
}

// Always inline: a line read is little more than this, and a call of its
// own would add a noticeable share to it.
[[gnu::always_inline]] inline std::string TIdBuffer::ExtractLine(int ATermPos, int ATermLength, bool ADropCR,
                                                                 const IIdTextEncodingPtr& AByteEncoding,
                                                                 const IIdTextEncodingPtr& ADestEncoding) {
  if (AByteEncoding && AByteEncoding == ADestEncoding && ATermPos >= 0 && ATermLength > 0 &&
      ATermPos <= FSize - ATermLength) {
    // One encoding on both sides leaves the bytes as they are.
    const bool LCR = ADropCR && ATermPos > 0 && Head()[ATermPos - 1] == '\r';
    return TakeRawLine(LCR ? ATermPos - 1 : ATermPos, ATermPos + ATermLength);
  }
  return ExtractConvertedLine(ATermPos, ATermLength, ADropCR, AByteEncoding, ADestEncoding);
}
