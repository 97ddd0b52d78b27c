/*
 * Turns compressed HTTP bodies into plain bytes as they arrive. The two Decompress methods pump an
 * input stream block by block into a TIdInflateStream, whose Write settles the wrapper format,
 * starts zlib once and passes the bytes to Inflate, which writes its output to the target. Finish
 * must follow the last Write, since only it notices data that stopped early. The started and ended
 * flags carry the state between calls, so input may be split at any byte.
 */
#include "IdZLibCompressorBase.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "IdResourceStringsProtocols.h"
#include "SysUtils.h"

namespace {

constexpr std::size_t IdInflateBlockSize = 64 * 1024;

bool IsGZipMagic(const std::uint8_t* AHead) {
  return AHead[0] == 0x1F && AHead[1] == 0x8B;
}

// RFC 1950: method 8 with a window of at most 32 KiB, and the check bits
// that make the first two bytes a multiple of 31.
bool IsZLibHeader(const std::uint8_t* AHead) {
  // For example 78 9C passes: the low nibble is 8, the high nibble is 7, and 0x789C is 30876, or
  // 31 * 996.
  return (AHead[0] & 0x0F) == 8 && (AHead[0] >> 4) <= 7 && ((AHead[0] << 8) | AHead[1]) % 31 == 0;
}

[[noreturn]] void RaiseZLibError(const z_stream& AZ, int AResult) {
  std::string LWhy = AZ.msg ? AZ.msg : "";
  if (LWhy.empty()) LWhy = zError(AResult);
  throw EIdZLibError(FormatArgs(RSZLibError, LWhy));
}

void CopyThrough(TStream* AInStream, TIdInflateStream& AInflate) {
  std::vector<std::uint8_t> LBlock(IdInflateBlockSize);
  while (true) {
    const std::int64_t LRead = AInStream->Read(LBlock.data(), static_cast<std::int64_t>(LBlock.size()));
    if (LRead <= 0) break;
    AInflate.WriteBuffer(LBlock.data(), LRead);
  }
  AInflate.Finish();
}

}  // namespace

// ---------------------------------------------------------- TIdInflateStream

TIdInflateStream::TIdInflateStream(TStream* ATarget, TIdZLibFormat AFormat)
    : FTarget(ATarget), FFormat(AFormat), FZ(new z_stream_s{}) {}

// inflateEnd runs only after a successful inflateInit2; the target stream is not freed here.
TIdInflateStream::~TIdInflateStream() {
  if (FStarted) inflateEnd(FZ.get());
}

void TIdInflateStream::Start(TIdZLibFormat AFormat) {
  int LWindowBits = MAX_WBITS;
  // With MAX_WBITS at 15, zlib reads 31 as gzip, 15 as zlib-wrapped and -15 as raw deflate without
  // header or checksum.
  if (AFormat == zfGZip) LWindowBits = 16 + MAX_WBITS;
  if (AFormat == zfRaw) LWindowBits = -MAX_WBITS;
  FGZip = AFormat == zfGZip;
  const int LResult = inflateInit2(FZ.get(), LWindowBits);
  if (LResult != Z_OK) RaiseZLibError(*FZ, LResult);
  FStarted = true;
  FOut.resize(IdInflateBlockSize);
}

std::int64_t TIdInflateStream::Read(void* /*ABuffer*/, std::int64_t /*ACount*/) {
  return 0;
}

std::int64_t TIdInflateStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  // The end is the current position, so after 100 bytes Seek(0, soEnd) returns 100, while seeking
  // to offset 0 raises.
  const std::int64_t LTarget = AOrigin == soCurrent ? FTaken + AOffset
                               : AOrigin == soEnd   ? FTaken + AOffset
                                                    : AOffset;
  if (LTarget != FTaken) throw EStreamError(RSZLibSeekNotSupported);
  return FTaken;
}

std::int64_t TIdInflateStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  const auto* LData = static_cast<const std::uint8_t*>(ABuffer);
  std::size_t LCount = static_cast<std::size_t>(ACount);
  FTaken += ACount;
  if (!FStarted) {
    TIdZLibFormat LFormat = FFormat;
    if (LFormat == zfAuto || LFormat == zfDeflateAuto) {
      // Two bytes tell the wrapper; keep a lone first byte until then.
      while (FHead.size() < 2 && LCount > 0) {
        FHead.push_back(*LData++);
        --LCount;
      }
      // The held byte is already counted in FTaken, so the caller sees a full write.
      if (FHead.size() < 2) return ACount;
      if (LFormat == zfAuto && IsGZipMagic(FHead.data()))
        LFormat = zfGZip;
      else if (IsZLibHeader(FHead.data()))
        LFormat = zfZLib;
      else
        LFormat = zfRaw;
    }
    Start(LFormat);
    if (!FHead.empty()) {
      std::vector<std::uint8_t> LHead;
      // The held bytes go in ahead of the rest of this buffer, and the swap empties FHead so they
      // are inflated only once.
      LHead.swap(FHead);
      Inflate(LHead.data(), LHead.size());
    }
  }
  Inflate(LData, LCount);
  return ACount;
}

void TIdInflateStream::Inflate(const std::uint8_t* AData, std::size_t ACount) {
  z_stream& Z = *FZ;
  while (ACount > 0) {
    if (FEnded) {
      // Several gzip members make one body (RFC 1952); anything else after
      // the end mark is padding and is ignored.
      if (!FGZip || AData[0] != 0x1F) return;
      const int LReset = inflateReset(&Z);
      if (LReset != Z_OK) RaiseZLibError(Z, LReset);
      FEnded = false;
    }
    // avail_in is an unsigned int, so a larger buffer is fed in several rounds of the outer loop.
    const unsigned LChunk = static_cast<unsigned>(std::min<std::size_t>(ACount, UINT_MAX));
    Z.next_in = const_cast<Bytef*>(AData);
    Z.avail_in = LChunk;
    bool LProgress = false;
    do {
      Z.next_out = FOut.data();
      Z.avail_out = static_cast<unsigned>(FOut.size());
      const int LResult = inflate(&Z, Z_NO_FLUSH);
      if (LResult == Z_NEED_DICT || LResult == Z_DATA_ERROR || LResult == Z_MEM_ERROR ||
          LResult == Z_STREAM_ERROR)
        RaiseZLibError(Z, LResult == Z_NEED_DICT ? Z_DATA_ERROR : LResult);
      const std::size_t LProduced = FOut.size() - Z.avail_out;
      if (LProduced > 0) {
        LProgress = true;
        // Without a target the output is dropped, but the data is still checked.
        if (FTarget) FTarget->WriteBuffer(FOut.data(), static_cast<std::int64_t>(LProduced));
      }
      if (LResult == Z_STREAM_END) {
        FEnded = true;
        break;
      }
      // Z_BUF_ERROR is not fatal: it comes up when the last round filled FOut exactly and nothing
      // was left to flush.
      if (LResult == Z_BUF_ERROR) break;
    } while (Z.avail_out == 0 || Z.avail_in > 0);
    const std::size_t LConsumed = LChunk - Z.avail_in;
    // inflate always takes input or gives output while it can go on; the
    // guard keeps a misbehaving stream from spinning here.
    if (LConsumed == 0 && !LProgress && !FEnded) RaiseZLibError(Z, Z_DATA_ERROR);
    // Input left after an end mark goes round again, where it is taken as a further gzip member or
    // ignored.
    AData += LConsumed;
    ACount -= LConsumed;
  }
}

void TIdInflateStream::Finish() {
  if (FTaken == 0) return;
  if (!FStarted) {
    // A single byte: too short to be any complete compressed form.
    throw EIdZLibError(RSZLibTruncated);
  }
  // FEnded is cleared when a further gzip member starts, so a cut in a later member is caught too.
  if (!FEnded) throw EIdZLibError(RSZLibTruncated);
}

// ----------------------------------------------------- TIdZLibCompressorBase

void TIdZLibCompressorBase::DecompressGZipStream(TStream* AInStream, TStream* AOutStream) {
  TIdInflateStream LInflate(AOutStream, zfAuto);
  CopyThrough(AInStream, LInflate);
}

void TIdZLibCompressorBase::DecompressDeflateStream(TStream* AInStream, TStream* AOutStream) {
  // Unlike zfAuto, this form skips the gzip test, so data starting 1F 8B is treated as raw.
  TIdInflateStream LInflate(AOutStream, zfDeflateAuto);
  CopyThrough(AInStream, LInflate);
}

TIdInflateStream* TIdZLibCompressorBase::CreateInflateStream(TStream* ATarget, TIdZLibFormat AFormat) {
  return new TIdInflateStream(ATarget, AFormat);
}
