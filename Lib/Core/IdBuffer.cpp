/*
 * Queues bytes in one block, where the unread ones occupy FSize places from FHeadIndex and the
 * length of FBytes counts as the capacity. Appends and inserts pass through WriteRaw, while a
 * receive straight into the block calls PrepareWrite and then CommitWrite. Extraction checks the
 * count first, copies or converts the bytes next and removes them last, because a removal may move
 * or release the storage. FRetainStorage decides whether removals compact and free the block or
 * leave it for later receives.
 */
#include "IdBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "IdResourceStringsCore.h"

namespace {
// Storage above this size is given back to the allocator when the buffer
// empties; below it, keeping the block saves an allocation per receive.
constexpr size_t KeepAllocationLimit = 64 * 1024;

// A receive of at least this size lands on a cache-line boundary. The
// kernel's copy into a destination off such a boundary took two to three
// times as long on the machines we measured, and a large block from the
// allocator starts 16 bytes into a page.
constexpr int AlignedReceiveMin = 8 * 1024;
constexpr std::uintptr_t CacheLine = 64;
// Unread bytes up to this many are moved to put the tail on the boundary:
// far less than the receive that follows gains.
constexpr int AlignMoveLimit = 4 * 1024;

// Bytes from AAddr up to the next cache line: an address 16 past a boundary gives 48. The outer
// modulo turns the 64 of an address already on a boundary into 0.
int AlignPad(const std::uint8_t* AAddr) {
  return static_cast<int>((CacheLine - reinterpret_cast<std::uintptr_t>(AAddr) % CacheLine) % CacheLine);
}
}  // namespace

// The other constructors delegate here, so the use of the stack is taken in one place and given
// back by the destructor.
TIdBuffer::TIdBuffer() {
  TIdStack::IncUsage();
}

TIdBuffer::TIdBuffer(int AGrowthFactor) : TIdBuffer() {
  FGrowthFactor = AGrowthFactor;
}

TIdBuffer::TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved) : TIdBuffer() {
  FOnBytesRemoved = std::move(AOnBytesRemoved);
}

// A negative ALength, or one beyond the array, takes the whole array. The delegated constructor
// has finished by the time WriteRaw runs, so an exception there still runs the destructor and
// returns the stack use.
TIdBuffer::TIdBuffer(const TIdBytes& ABytes, int ALength) : TIdBuffer() {
  int LCount = static_cast<int>(ABytes.size());
  if (ALength >= 0 && ALength < LCount) LCount = ALength;
  WriteRaw(ABytes.data(), LCount, -1);
}

TIdBuffer::~TIdBuffer() {
  TIdStack::DecUsage();
}

// ------------------------------------------------------------------ storage

void TIdBuffer::Clear() {
  FHeadIndex = 0;
  FSize = 0;
  // A retained block of ordinary size stays for the next connection's
  // receives: made again, it would be zeroed again.
  if (FRetainStorage && FBytes.size() <= KeepAllocationLimit) return;
  // Clearing a vector keeps its allocation; for a large block, the swap with an empty vector is
  // what releases the memory.
  FBytes.clear();
  if (FBytes.capacity() > KeepAllocationLimit) TIdBytes().swap(FBytes);
}

void TIdBuffer::CompactHead(bool ACanShrink) {
  if (FHeadIndex > 0) {
    if (FSize > 0) std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, static_cast<size_t>(FSize));
    FHeadIndex = 0;
  }
  // Spare room is measured after the move to the front. With a growth factor of 2048, 1000 unread
  // bytes in a capacity of 10000 leave 9000 spare, so the length is cut to 3048.
  if (ACanShrink && GetCapacity() - FSize > FGrowthFactor) {
    FBytes.resize(static_cast<size_t>(FSize) + static_cast<size_t>(std::max(0, FGrowthFactor)));
    // Give memory back once the block is mostly unused; the copy is no
    // larger than the compaction just done.
    if (FBytes.capacity() > KeepAllocationLimit && FBytes.capacity() / 4 > FBytes.size())
      FBytes.shrink_to_fit();
  }
}

void TIdBuffer::SetCapacity(int AValue) {
  // FSize is at least 0, so this rejects a negative capacity too.
  if (AValue < FSize) throw EIdException(RSBufferCapacityTooSmall);
  // The unread bytes must be at the front before the resize, or a shorter length could cut off
  // their tail.
  CompactHead(false);
  FBytes.resize(static_cast<size_t>(AValue));
}

// ------------------------------------------------------------------ writing

void TIdBuffer::WriteRaw(const std::uint8_t* ABytes, int ACount, int ADestIndex) {
  // ABytes must not point into this buffer's own storage, which may be moved or reallocated before
  // the copy. A negative ADestIndex appends, and one equal to FSize does the same.
  if (ACount <= 0) return;
  // Written as a subtraction because FSize + ACount could overflow an int.
  if (FSize > INT_MAX - ACount) throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);
  if (ADestIndex > FSize) throw EIdException(RSBufferIndexOutOfBounds);

  // Appends to a retained block share PrepareWrite's room finding, which compacts only when the
  // tail is short. An insert before the end goes on to the general path below, which moves the
  // unread bytes to the front first.
  if (FRetainStorage && (ADestIndex < 0 || ADestIndex == FSize)) {
    std::memcpy(PrepareWrite(ACount), ABytes, static_cast<size_t>(ACount));
    FSize += ACount;
    return;
  }

  if (FSize == 0) {
    // An empty buffer takes exactly the new bytes: no spare room.
    FHeadIndex = 0;
    FBytes.assign(ABytes, ABytes + ACount);
    FSize = ACount;
    return;
  }

  CompactHead(false);
  if (GetCapacity() - FSize < ACount) {
    // The sum is made in 64 bits, then capped at INT_MAX. With 3000 unread bytes, 500 new ones and
    // a growth factor of 2048, the length becomes 5548, which leaves 2048 spare after the append.
    std::int64_t LNew = static_cast<std::int64_t>(FSize) + ACount + std::max(0, FGrowthFactor);
    FBytes.resize(static_cast<size_t>(std::min<std::int64_t>(LNew, INT_MAX)));
  }
  std::uint8_t* LData = FBytes.data();
  if (ADestIndex < 0 || ADestIndex == FSize) {
    std::memcpy(LData + FSize, ABytes, static_cast<size_t>(ACount));
  } else {
    // Opens a gap of ACount bytes. The ranges can overlap, hence memmove: inserting 2 bytes at
    // index 3 of 10 shifts bytes 3..9 to 5..11.
    std::memmove(LData + ADestIndex + ACount, LData + ADestIndex, static_cast<size_t>(FSize - ADestIndex));
    std::memcpy(LData + ADestIndex, ABytes, static_cast<size_t>(ACount));
  }
  FSize += ACount;
}

// FSize does not change here, so the prepared bytes stay invisible to readers until CommitWrite.
// The returned pointer holds only until the next call that moves or resizes the storage.
std::uint8_t* TIdBuffer::PrepareWrite(int ACount) {
  ACount = std::max(0, ACount);
  if (FSize > INT_MAX - ACount) throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);
  // With nothing unread, the dead space at the head can be reclaimed without moving a byte.
  if (FSize == 0) FHeadIndex = 0;
  const std::int64_t LNeeded = static_cast<std::int64_t>(FSize) + ACount;
  // The spare cache line keeps the aligned variant's larger size within an int; a request too
  // close to the limit takes the unaligned path.
  if (ACount >= AlignedReceiveMin && FSize <= AlignMoveLimit && LNeeded + CacheLine <= INT_MAX)
    return PrepareAlignedWrite(ACount);
  // Compaction is tried before growth. With capacity 8192, head 6000 and 1000 unread bytes, the
  // tail has 1192 free; a request for 2000 moves the head to 0, which frees 7192 without a
  // reallocation.
  if (GetCapacity() - FHeadIndex - FSize < ACount) {
    CompactHead(false);
    if (GetCapacity() < LNeeded) {
      // At least doubled, so that a buffer filled by many receives is
      // reallocated (and its new room zeroed) only a logarithmic number of
      // times.
      std::int64_t LNew = std::max(LNeeded, std::min<std::int64_t>(2 * std::int64_t{GetCapacity()}, INT_MAX));
      FBytes.resize(static_cast<size_t>(LNew));
    }
  }
  return FBytes.data() + FHeadIndex + FSize;
}

// Aligns the place where the receive starts, not the unread bytes in front of it. PrepareWrite has
// already checked the size limits and the cost of the move.
std::uint8_t* TIdBuffer::PrepareAlignedWrite(int ACount) {
  std::uint8_t* LTail = FBytes.data() + FHeadIndex + FSize;
  if (AlignPad(LTail) == 0 && GetCapacity() - FHeadIndex - FSize >= ACount) return LTail;
  // Room for the unread bytes, the receive and the largest shift.
  const std::int64_t LNeeded =
      static_cast<std::int64_t>(FSize) + ACount + static_cast<std::int64_t>(CacheLine) - 1;
  if (GetCapacity() < LNeeded) {
    std::int64_t LNew = std::max(LNeeded, std::min<std::int64_t>(2 * std::int64_t{GetCapacity()}, INT_MAX));
    // The resize keeps the unread bytes at their old FHeadIndex, which the move below still uses
    // as its source.
    FBytes.resize(static_cast<size_t>(LNew));
  }
  // Computed after the resize, since a reallocation changes the base address. If the storage
  // starts 16 bytes past a boundary and 100 bytes are unread, the tail would be at 116, so the
  // head becomes 12 and the tail lands on 128.
  const int LHead = AlignPad(FBytes.data() + FSize);
  // The shift can go either way and the ranges may overlap, so the bytes are moved with memmove.
  if (LHead != FHeadIndex && FSize > 0)
    std::memmove(FBytes.data() + LHead, FBytes.data() + FHeadIndex, static_cast<size_t>(FSize));
  FHeadIndex = LHead;
  return FBytes.data() + FHeadIndex + FSize;
}

// A negative count, such as a failed receive's result, adds nothing, and a count beyond the free
// tail is cut to it, so FSize cannot run past the storage.
void TIdBuffer::CommitWrite(int ACount) {
  FSize += std::clamp(ACount, 0, GetCapacity() - FHeadIndex - FSize);
}

void TIdBuffer::Write(const TIdBytes& ABytes, int ADestIndex) {
  Write(ABytes, -1, 0, ADestIndex);
}

void TIdBuffer::Write(const TIdBytes& ABytes, int ALength, int AOffset, int ADestIndex) {
  if (AOffset < 0) throw EIdException(RSBufferIndexOutOfBounds);
  // An offset at or past the end leaves nothing to write and raises no error. Of 10 bytes, offset
  // 8 with length 5 writes the last 2.
  int LCount = std::max(0, static_cast<int>(ABytes.size()) - AOffset);
  if (ALength >= 0 && ALength < LCount) LCount = ALength;
  if (LCount == 0) return;
  WriteRaw(ABytes.data() + AOffset, LCount, ADestIndex);
}

void TIdBuffer::Write(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding, int ADestIndex,
                      const IIdTextEncodingPtr& ASrcEncoding) {
  // The encodings given with the call go before the buffer's own.
  TIdBytes LBytes = ToBytes(AOut, AByteEncoding ? AByteEncoding : FByteEncoding,
                            ASrcEncoding ? ASrcEncoding : FAnsiEncoding);
  Write(LBytes, -1, 0, ADestIndex);
}

void TIdBuffer::Write(TStream* AStream, std::int64_t AByteCount) {
  if (!AStream) return;
  std::int64_t LSize;
  if (AByteCount < 0) {
    LSize = AStream->GetSize() - AStream->GetPosition();
  } else if (AByteCount == 0) {
    AStream->SetPosition(0);
    LSize = AStream->GetSize();
  } else {
    LSize = AByteCount;
  }
  if (LSize <= 0) return;
  // Checked before the temporary array is allocated, so an oversized stream costs no memory.
  if (LSize > static_cast<std::int64_t>(INT_MAX) - FSize) throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);
  TIdBytes LBytes(static_cast<size_t>(LSize));
  // Read into a temporary array first: if the read throws, the queue is unchanged.
  AStream->ReadBuffer(LBytes.data(), LSize);
  WriteRaw(LBytes.data(), static_cast<int>(LSize), -1);
}

void TIdBuffer::Write(std::uint8_t AValue, int ADestIndex) {
  WriteRaw(&AValue, 1, ADestIndex);
}

void TIdBuffer::Write(std::uint16_t AValue, int ADestIndex) {
  // Network order puts the high byte first, so 0x1234 is stored as the bytes 12 34 whatever the
  // host's order.
  std::uint16_t LValue = GStack->HostToNetwork(AValue);
  WriteRaw(reinterpret_cast<const std::uint8_t*>(&LValue), 2, ADestIndex);
}

void TIdBuffer::Write(std::uint32_t AValue, int ADestIndex) {
  std::uint32_t LValue = GStack->HostToNetwork(AValue);
  WriteRaw(reinterpret_cast<const std::uint8_t*>(&LValue), 4, ADestIndex);
}

void TIdBuffer::Write(std::uint64_t AValue, int ADestIndex) {
  std::uint64_t LValue = GStack->HostToNetwork(AValue);
  WriteRaw(reinterpret_cast<const std::uint8_t*>(&LValue), 8, ADestIndex);
}

void TIdBuffer::Write(const TIdIPv6Address& AValue, int ADestIndex) {
  TIdIPv6Address LValue = GStack->HostToNetwork(AValue);
  WriteRaw(reinterpret_cast<const std::uint8_t*>(LValue.data()), 16, ADestIndex);
}

// ---------------------------------------------------------------- searching

int TIdBuffer::IndexOf(const TIdBytes& ABytes, int AStartPos) const {
  // This test comes first, so an empty buffer gives -1 even for arguments that would raise
  // otherwise.
  if (FSize == 0) return -1;
  if (ABytes.empty()) throw EIdException(RSBufferMissingTerminator);
  if (AStartPos < 0 || AStartPos >= FSize) throw EIdException(RSBufferInvalidStartPos);
  const int LLen = static_cast<int>(ABytes.size());
  if (FSize - AStartPos < LLen) return -1;

  // The first byte is found with memchr, the rest compared in place.
  const std::uint8_t* LHead = Head();
  const std::uint8_t* LCur = LHead + AStartPos;
  // The last position where a full match still fits: with 10 unread bytes and a 2-byte terminator
  // it is index 8. Limiting the search to it keeps memcmp within the unread bytes.
  const std::uint8_t* LLastStart = LHead + (FSize - LLen);
  const std::uint8_t LFirst = ABytes[0];
  while (LCur <= LLastStart) {
    // One is added because LLastStart is itself a candidate.
    const void* LHit = std::memchr(LCur, LFirst, static_cast<size_t>(LLastStart - LCur) + 1);
    if (!LHit) return -1;
    const auto* LPos = static_cast<const std::uint8_t*>(LHit);
    if (LLen == 1 || std::memcmp(LPos + 1, ABytes.data() + 1, static_cast<size_t>(LLen - 1)) == 0)
      return static_cast<int>(LPos - LHead);
    // Goes on one byte after the failed start, not after the whole pattern, so overlapping starts
    // are tried: for CR LF in CR CR LF, index 0 fails and index 1 matches.
    LCur = LPos + 1;
  }
  return -1;
}

void TIdBuffer::RaiseInvalidStartPos() const {
  throw EIdException(RSBufferInvalidStartPos);
}

int TIdBuffer::IndexOf(const std::string& AString, int AStartPos, const IIdTextEncodingPtr& AByteEncoding,
                       const IIdTextEncodingPtr& ASrcEncoding) const {
  // The text is turned into bytes the same way Write does it, so with the same encodings it
  // matches what Write stored.
  TIdBytes LBytes = ToBytes(AString, AByteEncoding ? AByteEncoding : FByteEncoding,
                            ASrcEncoding ? ASrcEncoding : FAnsiEncoding);
  return IndexOf(LBytes, AStartPos);
}

void TIdBuffer::RaisePeekError() const {
  if (FSize == 0) throw EIdException(RSBufferNoBytes);
  throw EIdException(RSBufferIndexOutOfBounds);
}

// ------------------------------------------------------ removing, extracting

void TIdBuffer::AfterRemove() {
  CompactHead(true);
}

// AIndex + ACount must not exceed FSize, or the length of the move would go negative; the callers
// check this with CheckByteCount. An index of 0 is a removal from the head and needs no move.
void TIdBuffer::RemoveAt(int AIndex, int ACount) {
  if (AIndex <= 0) {
    Remove(ACount);
    return;
  }
  std::uint8_t* LHead = FBytes.data() + FHeadIndex;
  // Closes the gap from behind: with 10 unread bytes, index 3 and count 4, bytes 7..9 move to 3..5
  // and 6 remain. The head stays where it is.
  std::memmove(LHead + AIndex, LHead + AIndex + ACount, static_cast<size_t>(FSize - AIndex - ACount));
  FSize -= ACount;
  NotifyRemoved(ACount);
}

void TIdBuffer::RaiseNotEnoughData(int AByteCount) const {
  throw EIdNotEnoughDataInBuffer(FormatArgs(RSNotEnoughDataInBuffer, AByteCount, FSize));
}

void TIdBuffer::TakeBytes(std::uint8_t* ADest, int ACount, int AIndex) {
  // Copied before the removal, which may clear or compact the storage. The callers have checked
  // the count.
  std::memcpy(ADest, Head() + std::max(0, AIndex), static_cast<size_t>(ACount));
  if (AIndex < 0)
    Remove(ACount);
  else
    RemoveAt(AIndex, ACount);
}

void TIdBuffer::ExtractToBytes(TIdBytes& VBytes, int AByteCount, bool AAppend, int AIndex) {
  // With an index, everything means from there to the end; an index at or past the end then gives
  // 0 and returns without raising.
  if (AByteCount < 0) AByteCount = AIndex < 0 ? FSize : std::max(0, FSize - AIndex);
  if (AByteCount == 0) return;
  // Done before VBytes is resized, so a request that raises leaves the caller's array as it was.
  CheckByteCount(AByteCount, AIndex);
  std::uint8_t* LDest;
  if (AAppend) {
    size_t LOld = VBytes.size();
    VBytes.resize(LOld + static_cast<size_t>(AByteCount));
    LDest = VBytes.data() + LOld;
  } else {
    if (VBytes.size() < static_cast<size_t>(AByteCount)) VBytes.resize(static_cast<size_t>(AByteCount));
    LDest = VBytes.data();
  }
  TakeBytes(LDest, AByteCount, AIndex);
}

TIdByteString TIdBuffer::ExtractToString(int AByteCount, const IIdTextEncodingPtr& AByteEncoding,
                                         const IIdTextEncodingPtr& ADestEncoding) {
  // Only -1 stands for all unread bytes here; other negative counts return an empty string and
  // remove nothing.
  if (AByteCount == -1) AByteCount = FSize;
  if (AByteCount <= 0) return TIdByteString();
  CheckByteCount(AByteCount, -1);
  IIdTextEncodingPtr LByte = AByteEncoding ? AByteEncoding : FByteEncoding;
  if (!LByte) LByte = IdTextEncoding(encIdDefault);
  IIdTextEncodingPtr LDest = ADestEncoding ? ADestEncoding : FAnsiEncoding;
  if (!LDest) LDest = IdTextEncoding(encOSDefault);
  // Converted straight from the storage, then removed: no copy of the bytes.
  TIdByteString LResult = BytesToString(FBytes, FHeadIndex, AByteCount, LByte, LDest);
  // Comes after the conversion, so if that throws, the bytes are still in the queue.
  Remove(AByteCount);
  return LResult;
}

std::string TIdBuffer::TakeRawLine(int ALength, int ACount) {
  // The text must be built before Remove, which can release the bytes it is read from.
  std::string LResult(reinterpret_cast<const char*>(Head()), static_cast<size_t>(ALength));
  Remove(ACount);
  return LResult;
}

std::string TIdBuffer::ExtractConvertedLine(int ATermPos, int ATermLength, bool ADropCR,
                                            const IIdTextEncodingPtr& AByteEncoding,
                                            const IIdTextEncodingPtr& ADestEncoding) {
  if (ATermPos < 0 || ATermLength < 0) throw EIdException(RSBufferIndexOutOfBounds);
  const int LByteCount = ATermPos + ATermLength;
  std::string LResult;
  if (LByteCount == 0) return LResult;
  CheckByteCount(LByteCount, -1);
  int LLength = ATermPos;
  // Only the text gets shorter; the removal still covers the CR. For abc CR LF with the LF as
  // terminator at 4, the text has 3 bytes and 5 are removed.
  if (ADropCR && ATermPos > 0 && Head()[ATermPos - 1] == 13) --LLength;
  if (LLength > 0) {
    // By reference: a line costs no shared-pointer copy.
    const IIdTextEncodingPtr& LByte = AByteEncoding ? AByteEncoding : FByteEncoding;
    const IIdTextEncodingPtr& LDest = ADestEncoding ? ADestEncoding : FAnsiEncoding;
    // Equal encodings need no conversion. ExtractLine handles that case inline only when both come
    // with the call, so a pair taken from the buffer's own settings ends up here.
    if (LByte && LByte == LDest) {
      LResult.assign(reinterpret_cast<const char*>(Head()), static_cast<size_t>(LLength));
    } else if (LByte && LDest) {
      LResult = BytesToString(FBytes, FHeadIndex, LLength, LByte, LDest);
    } else {
      LResult = BytesToString(FBytes, FHeadIndex, LLength, LByte ? LByte : IdTextEncoding(encIdDefault),
                              LDest ? LDest : IdTextEncoding(encOSDefault));
    }
  }
  // Runs for an empty line too, as its terminator still has to leave the queue.
  Remove(LByteCount);
  return LResult;
}

void TIdBuffer::ExtractToStream(TStream* AStream, int AByteCount, int AIndex) {
  if (AByteCount < 0) AByteCount = AIndex < 0 ? FSize : std::max(0, FSize - AIndex);
  // The stream is written from the head wherever it is; a retained block
  // stays for the next receive.
  if (!FRetainStorage) CompactHead(true);
  if (AByteCount == 0) return;
  CheckByteCount(AByteCount, AIndex);
  // A null stream drops the bytes without writing them. Writing precedes the removal, so a write
  // that throws loses nothing from the queue.
  if (AStream) AStream->WriteBuffer(Head() + std::max(0, AIndex), AByteCount);
  if (AIndex < 0)
    Remove(AByteCount);
  else
    RemoveAt(AIndex, AByteCount);
}

std::uint8_t TIdBuffer::ExtractToUInt8(int AIndex) {
  // Reading past the unread bytes would return stale or foreign memory.
  CheckByteCount(1, AIndex);
  std::uint8_t LValue;
  TakeBytes(&LValue, 1, AIndex);
  return LValue;
}

std::uint16_t TIdBuffer::ExtractToUInt16(int AIndex, bool AConvert) {
  CheckByteCount(2, AIndex);
  std::uint16_t LValue;
  // Copied bytewise into a local, because the head can be at an address unsuitable for reading the
  // integer directly. With AConvert false, the bytes are taken in the host's own order.
  TakeBytes(reinterpret_cast<std::uint8_t*>(&LValue), 2, AIndex);
  return AConvert ? GStack->NetworkToHost(LValue) : LValue;
}

std::uint32_t TIdBuffer::ExtractToUInt32(int AIndex, bool AConvert) {
  CheckByteCount(4, AIndex);
  std::uint32_t LValue;
  TakeBytes(reinterpret_cast<std::uint8_t*>(&LValue), 4, AIndex);
  return AConvert ? GStack->NetworkToHost(LValue) : LValue;
}

std::uint64_t TIdBuffer::ExtractToUInt64(int AIndex, bool AConvert) {
  CheckByteCount(8, AIndex);
  std::uint64_t LValue;
  TakeBytes(reinterpret_cast<std::uint8_t*>(&LValue), 8, AIndex);
  return AConvert ? GStack->NetworkToHost(LValue) : LValue;
}

void TIdBuffer::ExtractToIPv6(int AIndex, TIdIPv6Address& VAddress) {
  // When fewer than 16 bytes are there, this raises before VAddress is touched.
  CheckByteCount(16, AIndex);
  TIdIPv6Address LValue;
  TakeBytes(reinterpret_cast<std::uint8_t*>(LValue.data()), 16, AIndex);
  VAddress = GStack->NetworkToHost(LValue);
}

TIdByteString TIdBuffer::AsString() const {
  if (FSize == 0) return TIdByteString();
  IIdTextEncodingPtr LByte = FByteEncoding ? FByteEncoding : IdTextEncoding(encIdDefault);
  IIdTextEncodingPtr LDest = FAnsiEncoding ? FAnsiEncoding : IdTextEncoding(encOSDefault);
  // Starts at FHeadIndex because FBytes may hold consumed bytes in front of it.
  return BytesToString(FBytes, FHeadIndex, FSize, LByte, LDest);
}

void TIdBuffer::SaveToStream(TStream* AStream) const {
  if (AStream && FSize > 0) AStream->WriteBuffer(Head(), FSize);
}
