// The first-in first-out byte queue behind every I/O handler: received bytes
// are appended at the tail, reads search it for terminators and take bytes
// from the head.
//
// Removing from the head only moves an index; the storage is compacted when
// the dead space at the head grows past the growth factor, or before an
// append to a buffer whose head is not at 0. Growth leaves GrowthFactor
// spare bytes, and shrinking after a removal keeps at most that many.
//
// Not locked: one handler uses it from one thread at a time. Each buffer
// holds one use of the socket stack, whose byte-order conversions its typed
// reads and writes use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

  // Releases the storage; the removal event is not called.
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

  // ---- Searching, positions counted from the head
  // The first occurrence at or after AStartPos, -1 if none. An empty buffer
  // gives -1; otherwise an empty terminator or a start outside 0..Size-1
  // raises.
  int IndexOf(const TIdBytes& ABytes, int AStartPos = 0) const;
  int IndexOf(std::uint8_t AByte, int AStartPos = 0) const;
  int IndexOf(const std::string& AString, int AStartPos = 0,
              const IIdTextEncodingPtr& AByteEncoding = nullptr,
              const IIdTextEncodingPtr& ASrcEncoding = nullptr) const;
  std::uint8_t PeekByte(int AIndex) const;

  // ---- Removing and extracting
  // Drops bytes from the head, then calls the removal event.
  void Remove(int AByteCount);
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
  void SetOnBytesRemoved(TIdBufferBytesRemoved AValue) { FOnBytesRemoved = std::move(AValue); }
  // The index of the first unread byte in the storage.
  int GetHeadIndex() const { return FHeadIndex; }

 private:
  // Raises EIdNotEnoughDataInBuffer unless AByteCount bytes are buffered.
  void CheckByteCount(int AByteCount, int AIndex) const;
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
  int FSize = 0;
};
