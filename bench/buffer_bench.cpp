// The input buffer's hot path: blocks appended at the tail, lines found and
// taken from the head, as the I/O handler's line reads do.
#include <benchmark/benchmark.h>

#include <string>

#include "IdBuffer.h"

namespace {

TIdBytes MakeBlock(int ALineLength, int ABlockSize) {
  std::string LLine(static_cast<size_t>(ALineLength - 2), 'x');
  LLine += "\r\n";
  std::string LBlock;
  while (static_cast<int>(LBlock.size()) + ALineLength <= ABlockSize) LBlock += LLine;
  return TIdBytes(LBlock.begin(), LBlock.end());
}

void BM_BufferLines(benchmark::State& AState) {
  const int LLineLength = static_cast<int>(AState.range(0));
  const TIdBytes LBlock = MakeBlock(LLineLength, 32768);
  const TIdBytes LTerm = {'\r', '\n'};
  TIdBuffer LBuffer;
  TIdBytes LLine;
  for (auto _ : AState) {
    LBuffer.Write(LBlock);
    for (int LPos; (LPos = LBuffer.IndexOf(LTerm)) >= 0;) LBuffer.ExtractToBytes(LLine, LPos + 2, false);
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) *
                           static_cast<std::int64_t>(LBlock.size()));
}
BENCHMARK(BM_BufferLines)->Arg(16)->Arg(80)->Arg(1024);

void BM_BufferSmallReads(benchmark::State& AState) {
  // Bytes taken a few at a time from a large buffer: head moves only.
  const TIdBytes LBlock(1 << 20, 'y');
  TIdBytes LOut;
  for (auto _ : AState) {
    TIdBuffer LBuffer;
    LBuffer.Write(LBlock);
    while (LBuffer.GetSize() > 0) LBuffer.ExtractToBytes(LOut, 4, false);
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) * (1 << 20));
}
BENCHMARK(BM_BufferSmallReads);

}  // namespace
