/*
 * Checks streaming inflation by compressing known text with zlib itself and feeding the result
 * through TIdInflateStream into a memory stream. Most cases go through one helper that cuts the
 * data into pieces of a chosen size, ends with Finish, and returns both the output and the error
 * text. The remaining tests drive the stream or the compressor component directly, to look at
 * progress halfway and at the whole-stream calls.
 */
#include "IdZLibCompressorBase.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

// AWindowBits follows zlib's convention and picks the wrapper: 31 (15 + 16) writes gzip, 15 writes
// zlib, and -15 writes raw deflate with no header or check value.
std::string Compress(const std::string& AText, int AWindowBits) {
  z_stream LZ{};
  EXPECT_EQ(deflateInit2(&LZ, 6, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound depends on the settings made by deflateInit2, so it comes after it. The buffer
  // must hold everything, because the single Z_FINISH call below is expected to reach
  // Z_STREAM_END.
  std::string LOut(deflateBound(&LZ, AText.size()) + 64, '\0');
  LZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AText.data()));
  LZ.avail_in = static_cast<uInt>(AText.size());
  LZ.next_out = reinterpret_cast<Bytef*>(LOut.data());
  LZ.avail_out = static_cast<uInt>(LOut.size());
  EXPECT_EQ(deflate(&LZ, Z_FINISH), Z_STREAM_END);
  LOut.resize(LZ.total_out);
  deflateEnd(&LZ);
  return LOut;
}

// A text that compresses well but is not one repeated byte.
std::string Sample(std::size_t ALines) {
  std::string LText;
  for (std::size_t i = 0; i < ALines; ++i) LText += "record " + std::to_string(i * 7919 % 100003) + ";\n";
  return LText;
}

// Inflates AData written in pieces of AStep bytes; the error text, if any,
// goes to VError.
std::string Inflate(const std::string& AData, TIdZLibFormat AFormat, std::size_t AStep, std::string& VError) {
  // Declared outside the try block so that text inflated before an error is still returned.
  TMemoryStream LOut;
  try {
    TIdInflateStream LInflate(&LOut, AFormat);
    // AStep must be above zero or the loop never advances. Ten bytes in steps of 7 are written as
    // 7 and 3; empty data skips the loop and goes straight to Finish.
    for (std::size_t P = 0; P < AData.size(); P += AStep) {
      const std::size_t N = std::min(AStep, AData.size() - P);
      LInflate.WriteBuffer(AData.data() + P, static_cast<std::int64_t>(N));
    }
    LInflate.Finish();
  } catch (const Exception& E) {
    VError = E.Message();
  }
  return LOut.DataString();
}

TEST(ZLibInflate, EveryWrapperInAnyPieces) {
  const std::string LText = Sample(3000);
  const struct {
    const char* Name;
    int WindowBits;
    TIdZLibFormat Format;
  } LCases[] = {
      {"gzip, told apart", 31, zfAuto},
      {"zlib, told apart", 15, zfAuto},
      {"raw, told apart", -15, zfAuto},
      {"zlib as deflate", 15, zfDeflateAuto},
      {"raw as deflate", -15, zfDeflateAuto},
      {"gzip, named", 31, zfGZip},
      {"zlib, named", 15, zfZLib},
      {"raw, named", -15, zfRaw},
  };
  for (const auto& C : LCases) {
    // One-byte pieces split every header and trailer across calls. A line of the sample is at most
    // 15 bytes, about 45,000 in all, so the two largest steps each deliver the data in a single
    // write.
    for (std::size_t LStep : {std::size_t(1), std::size_t(7), std::size_t(65536), std::size_t(1) << 20}) {
      SCOPED_TRACE(std::string(C.Name) + ", pieces of " + std::to_string(LStep));
      std::string LError;
      const std::string LResult = Inflate(Compress(LText, C.WindowBits), C.Format, LStep, LError);
      EXPECT_EQ(LError, "");
      EXPECT_TRUE(LResult == LText);
    }
  }
}

TEST(ZLibInflate, GzipMembersFollowEachOther) {
  std::string LError;
  // Two complete gzip members, each with its own header and trailer, must read as one joined text.
  const std::string LData = Compress("first part, ", 31) + Compress("second part", 31);
  EXPECT_EQ(Inflate(LData, zfAuto, 3, LError), "first part, second part");
  EXPECT_EQ(LError, "");
}

TEST(ZLibInflate, PaddingAfterTheEndIsIgnored) {
  std::string LError;
  EXPECT_EQ(Inflate(Compress("payload", 15) + std::string(16, '\0'), zfAuto, 5, LError), "payload");
  EXPECT_EQ(LError, "");
}

TEST(ZLibInflate, TruncatedAndCorruptDataRaise) {
  const std::string LGzip = Compress(Sample(200), 31);
  std::string LCorrupt = LGzip;
  // The gzip header written here is 10 bytes long, so bytes 20 to 39 damage the compressed data
  // and leave the format recognisable.
  for (std::size_t i = 20; i < 40; ++i) LCorrupt[i] = static_cast<char>(LCorrupt[i] ^ 0xA5);
  std::string LBadCheck = Compress(Sample(200), 15);
  // A zlib stream ends with its Adler-32 value. Flipping one bit there leaves the deflate data
  // intact, so only the final comparison can fail.
  LBadCheck[LBadCheck.size() - 1] ^= 1;
  const struct {
    const char* Name;
    std::string Data;
    const char* Message;
  } LCases[] = {
      {"cut short", LGzip.substr(0, LGzip.size() / 2), "Compressed body ended before its end mark"},
      {"missing its trailer", LGzip.substr(0, LGzip.size() - 4), "Compressed body ended before its end mark"},
      {"a single byte", "x", "Compressed body ended before its end mark"},
      {"corrupt", LCorrupt, nullptr},
      {"wrong check value", LBadCheck, "Compressed body could not be inflated: incorrect data check"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    std::string LError;
    Inflate(C.Data, zfAuto, 64, LError);
    // A null message marks a case where zlib's own wording is left open; rfind from position 0
    // then tests just the prefix.
    if (C.Message)
      EXPECT_EQ(LError, C.Message);
    else
      EXPECT_EQ(LError.rfind("Compressed body could not be inflated: ", 0), 0u) << LError;
  }
}

TEST(ZLibInflate, NoBytesIsAnEmptyBody) {
  std::string LError;
  EXPECT_EQ(Inflate("", zfAuto, 1, LError), "");
  EXPECT_EQ(LError, "");
}

TEST(ZLibInflate, OutputArrivesWhileInputIsStillComing) {
  // Streaming, not buffering: half of the compressed bytes already give
  // most of the text, so nothing waits for the end to be held in memory.
  const std::string LText = Sample(200000);
  const std::string LData = Compress(LText, 31);
  TMemoryStream LOut;
  TIdInflateStream LInflate(&LOut, zfAuto);
  LInflate.WriteBuffer(LData.data(), static_cast<std::int64_t>(LData.size() / 2));
  // Checked before the second half is written, so this output can come only from the first half.
  EXPECT_GT(LOut.GetSize(), static_cast<std::int64_t>(LText.size() / 3));
  EXPECT_FALSE(LInflate.GetFinished());
  LInflate.WriteBuffer(LData.data() + LData.size() / 2,
                       static_cast<std::int64_t>(LData.size() - LData.size() / 2));
  LInflate.Finish();
  EXPECT_TRUE(LInflate.GetFinished());
  EXPECT_TRUE(LOut.DataString() == LText);
  // Position and size count the compressed bytes taken.
  EXPECT_EQ(LInflate.GetPosition(), static_cast<std::int64_t>(LData.size()));
  EXPECT_THROW(LInflate.SetPosition(0), EStreamError);
}

TEST(ZLibInflate, CompressorStreamForms) {
  TOwnedPtr<TIdZLibCompressorBase> LCompressor(TComponent::Create<TIdZLibCompressorBase>());
  EXPECT_TRUE(LCompressor->GetIsReady());
  const std::string LText = Sample(500);
  {
    TStringStream LIn(Compress(LText, 31));
    TMemoryStream LOut;
    LCompressor->DecompressGZipStream(&LIn, &LOut);
    EXPECT_TRUE(LOut.DataString() == LText);
  }
  // The deflate call has to accept both forms that go by that name, with the zlib wrapper and
  // without it.
  for (int LBits : {15, -15}) {
    SCOPED_TRACE(LBits);
    TStringStream LIn(Compress(LText, LBits));
    TMemoryStream LOut;
    LCompressor->DecompressDeflateStream(&LIn, &LOut);
    EXPECT_TRUE(LOut.DataString() == LText);
  }
  // A deflate stream is never taken for gzip.
  TStringStream LGzip(Compress(LText, 31));
  TMemoryStream LOut;
  EXPECT_THROW(LCompressor->DecompressDeflateStream(&LGzip, &LOut), EIdZLibError);
}

}  // namespace
