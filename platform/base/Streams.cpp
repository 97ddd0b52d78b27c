/*
 * Builds the shared stream helpers on the virtual Read, Write and Seek, then supplies those calls
 * for a memory block and for a POSIX file descriptor. Read and Write may move fewer bytes than
 * asked and answer 0 on failure, so code that needs an exact count goes through ReadBuffer or
 * WriteBuffer, which loop and raise. Memory streams load and save through the same helpers, using
 * a temporary TFileStream for files. Reading and writing share one position per stream.
 */
#include "Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "RTLConsts.h"

// Measures by seeking to the end and back, so the stream must be seekable; the caller's position
// is restored.
std::int64_t TStream::GetSize() {
  std::int64_t LPos = Seek(0, soCurrent);
  std::int64_t LSize = Seek(0, soEnd);
  Seek(LPos, soBeginning);
  return LSize;
}

void TStream::ReadBuffer(void* ABuffer, std::int64_t ACount) {
  auto* p = static_cast<std::uint8_t*>(ABuffer);
  std::int64_t LDone = 0;
  while (LDone < ACount) {
    std::int64_t n = Read(p + LDone, ACount - LDone);
    // Zero bytes before the count is reached means the end or an error. Going on would loop for
    // ever.
    if (n <= 0) throw EReadError(SReadError);
    LDone += n;
  }
}

void TStream::WriteBuffer(const void* ABuffer, std::int64_t ACount) {
  const auto* p = static_cast<const std::uint8_t*>(ABuffer);
  std::int64_t LDone = 0;
  while (LDone < ACount) {
    std::int64_t n = Write(p + LDone, ACount - LDone);
    if (n <= 0) throw EWriteError(SWriteError);
    LDone += n;
  }
}

std::int64_t TStream::CopyFrom(TStream* ASource, std::int64_t ACount) {
  if (ACount == 0) {
    ASource->SetPosition(0);
    ACount = ASource->GetSize();
  } else if (ACount < 0) {
    // A negative count means the rest of the source.
    ACount = std::max<std::int64_t>(0, ASource->GetSize() - ASource->GetPosition());
  }
  std::int64_t LResult = ACount;
  // The buffer holds at most 131072 bytes, so 300000 bytes go in chunks of 131072, 131072 and
  // 37856. With nothing to copy it is empty and the loop is skipped.
  std::vector<std::uint8_t> LBuf(static_cast<size_t>(std::min<std::int64_t>(ACount, 1 << 17)));
  while (ACount > 0) {
    std::int64_t n = std::min<std::int64_t>(ACount, static_cast<std::int64_t>(LBuf.size()));
    ASource->ReadBuffer(LBuf.data(), n);
    WriteBuffer(LBuf.data(), n);
    ACount -= n;
  }
  return LResult;
}

// -------------------------------------------------------------- TMemoryStream

void TMemoryStream::Reserve(std::int64_t ASize) {
  // The block never shrinks here; only Clear gives it up.
  if (ASize <= static_cast<std::int64_t>(FData.size())) return;
  // Geometric growth keeps a series of small writes linear in total.
  size_t LNew = std::max<size_t>(static_cast<size_t>(ASize), FData.size() + FData.size() / 2);
  FData.resize(LNew);
}

std::int64_t TMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0 || FPosition >= FSize) return 0;
  std::int64_t n = std::min(ACount, FSize - FPosition);
  std::memcpy(ABuffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0 || FPosition < 0) return 0;
  std::int64_t LEnd = FPosition + ACount;
  Reserve(LEnd);
  // After a seek past the end the gap must be cleared, as the block may hold old bytes there. With
  // size 4 and position 10, bytes 4 to 9 become zero.
  if (FPosition > FSize) std::memset(FData.data() + FSize, 0, static_cast<size_t>(FPosition - FSize));
  std::memcpy(FData.data() + FPosition, ABuffer, static_cast<size_t>(ACount));
  FPosition = LEnd;
  if (LEnd > FSize) FSize = LEnd;
  return ACount;
}

std::int64_t TMemoryStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  switch (AOrigin) {
    case soBeginning:
      FPosition = AOffset;
      break;
    case soCurrent:
      FPosition += AOffset;
      break;
    case soEnd:
      FPosition = FSize + AOffset;
      break;
  }
  if (FPosition < 0) FPosition = 0;
  return FPosition;
}

void TMemoryStream::SetSize(std::int64_t ANewSize) {
  if (ANewSize < 0) ANewSize = 0;
  Reserve(ANewSize);
  // Bytes beyond FSize can be left over from before an earlier shrink, so growing clears them.
  if (ANewSize > FSize) std::memset(FData.data() + FSize, 0, static_cast<size_t>(ANewSize - FSize));
  FSize = ANewSize;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FSize = 0;
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream* AStream) {
  AStream->SetPosition(0);
  std::int64_t LSize = AStream->GetSize();
  SetSize(LSize);
  if (LSize > 0) AStream->ReadBuffer(FData.data(), LSize);
  FPosition = 0;
}

// Writes at the target's current position and leaves this stream's own position alone.
void TMemoryStream::SaveToStream(TStream* AStream) const {
  if (FSize > 0) AStream->WriteBuffer(FData.data(), FSize);
}

void TMemoryStream::LoadFromFile(const std::string& AFileName) {
  TFileStream LFile(AFileName, fmOpenRead);
  LoadFromStream(&LFile);
}

void TMemoryStream::SaveToFile(const std::string& AFileName) const {
  TFileStream LFile(AFileName, fmCreate);
  SaveToStream(&LFile);
}

// ---------------------------------------------------------------- TFileStream

TFileStream::TFileStream(const std::string& AFileName, std::uint16_t AMode) : FFileName(AFileName) {
  // fmCreate must be tested first: its low two bits are 0, so the mask below would take it for
  // fmOpenRead.
  if (AMode == fmCreate) {
    FHandle = ::open(AFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0) throw EFCreateError(SFCreateError + ("\"" + AFileName) + "\": " + std::strerror(errno));
    return;
  }
  int LFlags = O_CLOEXEC;
  switch (AMode & 3) {
    case fmOpenWrite:
      LFlags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      LFlags |= O_RDWR;
      break;
    default:
      LFlags |= O_RDONLY;
      break;
  }
  FHandle = ::open(AFileName.c_str(), LFlags);
  if (FHandle < 0) throw EFOpenError(SFOpenError + ("\"" + AFileName) + "\": " + std::strerror(errno));
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

std::int64_t TFileStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  for (;;) {
    ssize_t n = ::read(FHandle, ABuffer, static_cast<size_t>(ACount));
    // A signal interrupted the call before any byte was moved, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

std::int64_t TFileStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  for (;;) {
    ssize_t n = ::write(FHandle, ABuffer, static_cast<size_t>(ACount));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

std::int64_t TFileStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  int LWhence = AOrigin == soBeginning ? SEEK_SET : (AOrigin == soCurrent ? SEEK_CUR : SEEK_END);
  off_t r = ::lseek(FHandle, static_cast<off_t>(AOffset), LWhence);
  return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

void TFileStream::SetSize(std::int64_t ANewSize) {
  if (::ftruncate(FHandle, static_cast<off_t>(ANewSize)) != 0)
    throw EStreamError(SSetSizeError + ("\"" + FFileName) + "\": " + std::strerror(errno));
  // ftruncate leaves the file offset where it was. Without this step a write after shrinking would
  // start past the end and leave a hole.
  if (GetPosition() > ANewSize) Seek(ANewSize, soBeginning);
}
