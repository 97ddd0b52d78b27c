// Text conversion between byte strings and byte arrays, against a plain
// memcpy of the same number of bytes measured in the same run.
//
//   Memcpy:        the reference, a copy of the text's bytes.
//   ToBytes:       a byte string out through a pair of encodings.
//   BytesToString: a byte array in through a pair of encodings.
//
// Roads (the pair of encodings):
//   default: what the I/O handler uses with no settings: ToBytes from the
//            OS default to ASCII, BytesToString from ASCII to the OS default.
//   ascii, 8bit, utf8: that encoding on both sides, as two instances, so the
//            bytes really pass through a decode and an encode (one instance
//            on both sides is a plain copy and measures nothing).
// Texts: "short" is 12 characters, "long" 64 KiB; "7bit" is plain ASCII,
// "mixed" holds a two-byte UTF-8 character in every 12 bytes (the default
// road turns each of its bytes into "?", the 8-bit road keeps them).
//
// Compare each time with the Memcpy entry of the same length: the ratio is
// what the conversion costs over moving the bytes. Run with
// --benchmark_repetitions=5 and take the medians.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "IdGlobal.h"

namespace {

constexpr int KShort = 12;
constexpr int KLong = 64 * 1024;

enum TRoad { rdDefault, rdASCII, rd8Bit, rdUTF8 };
enum TText { txSevenBit, txMixed };

// A text of exactly ALength bytes.
std::string MakeText(int ALength, TText AText) {
  const std::string LSevenBit = "Hello, World";      // 12 bytes
  const std::string LMixed = "Z\xC3\xBCrich, Bern";  // 12 bytes, 11 characters
  const std::string& LPiece = AText == txSevenBit ? LSevenBit : LMixed;
  std::string LResult;
  while (static_cast<int>(LResult.size()) < ALength) LResult += LPiece;
  LResult.resize(static_cast<std::size_t>(ALength));
  // A cut through a two-byte character would measure the invalid-input road.
  if (AText == txMixed && (static_cast<unsigned char>(LResult.back()) & 0xE0) == 0xC0) LResult.back() = '!';
  return LResult;
}

struct TPair {
  IIdTextEncodingPtr FByte;  // the byte-array side
  IIdTextEncodingPtr FText;  // the byte-string side
};

TPair MakePair(TRoad ARoad) {
  switch (ARoad) {
    case rdDefault:
      return {IdTextEncoding_ASCII(), IdTextEncoding_OSDefault()};
    case rdASCII:
      return {IdTextEncoding_ASCII(), std::make_shared<TIdASCIIEncoding>()};
    case rd8Bit:
      return {IdTextEncoding_8Bit(), std::make_shared<TId8BitEncoding>()};
    case rdUTF8:
      return {IdTextEncoding_UTF8(), std::make_shared<TIdUTF8Encoding>()};
  }
  return {};
}

void Memcpy(benchmark::State& AState) {
  const std::string LText = MakeText(static_cast<int>(AState.range(0)), txSevenBit);
  for (auto _ : AState) {
    benchmark::DoNotOptimize(LText.data());
    // A fresh array each time, as the conversions return one.
    TIdBytes LCopy(LText.size());
    std::memcpy(LCopy.data(), LText.data(), LText.size());
    benchmark::DoNotOptimize(LCopy.data());
    benchmark::ClobberMemory();
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) * AState.range(0));
}

void ToBytesRoad(benchmark::State& AState, TRoad ARoad, TText AText) {
  const std::string LText = MakeText(static_cast<int>(AState.range(0)), AText);
  const TPair LPair = MakePair(ARoad);
  std::size_t LSize = 0;
  for (auto _ : AState) {
    TIdBytes LBytes = ToBytes(LText, LPair.FByte, LPair.FText);
    LSize = LBytes.size();
    benchmark::DoNotOptimize(LBytes.data());
  }
  // A road that loses text shows it here instead of looking fast.
  AState.counters["out_bytes"] = static_cast<double>(LSize);
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) * AState.range(0));
}

void BytesToStringRoad(benchmark::State& AState, TRoad ARoad, TText AText) {
  const std::string LText = MakeText(static_cast<int>(AState.range(0)), AText);
  const TIdBytes LBytes(LText.begin(), LText.end());
  const TPair LPair = MakePair(ARoad);
  std::size_t LSize = 0;
  for (auto _ : AState) {
    TIdByteString LString = BytesToString(LBytes, LPair.FByte, LPair.FText);
    LSize = LString.size();
    benchmark::DoNotOptimize(LString.data());
  }
  AState.counters["out_bytes"] = static_cast<double>(LSize);
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) * AState.range(0));
}

#define ROAD(NAME, ROAD_, TEXT_)                                               \
  BENCHMARK_CAPTURE(ToBytesRoad, NAME, ROAD_, TEXT_)->Arg(KShort)->Arg(KLong); \
  BENCHMARK_CAPTURE(BytesToStringRoad, NAME, ROAD_, TEXT_)->Arg(KShort)->Arg(KLong)

BENCHMARK(Memcpy)->Arg(KShort)->Arg(KLong);
ROAD(default_7bit, rdDefault, txSevenBit);
ROAD(ascii_7bit, rdASCII, txSevenBit);
ROAD(default_mixed, rdDefault, txMixed);
ROAD(8bit_7bit, rd8Bit, txSevenBit);
ROAD(8bit_mixed, rd8Bit, txMixed);
ROAD(utf8_7bit, rdUTF8, txSevenBit);
ROAD(utf8_mixed, rdUTF8, txMixed);

}  // namespace
