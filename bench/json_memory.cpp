// The JSON reader's peak memory against the size of the document it reads.
// Each run is a process of its own (forked), so that its peak resident size
// (getrusage's ru_maxrss) is its own: the child makes the document, notes
// its peak so far as the baseline, parses, and reports the peak above the
// baseline over the document's size while the parsed value still lives.
// The allocations are counted too: the most bytes that operator new had
// handed out and not taken back, beside the resident figure.
//
//   build/bench/json_memory [MIB]      each shape at about MIB MiB (12.3)
//
// The shapes, all an array of small objects:
//   ids      {"id":123456}                  one number member
//   pairs    {"a":12,"b":34}                two number members
//   records  {"id":123456,"name":"user123456","active":true}
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "JSONParser.h"

namespace {

std::atomic<std::size_t> GLive{0};
std::atomic<std::size_t> GPeak{0};

void Count(void* APointer) {
  const std::size_t LLive = GLive += malloc_usable_size(APointer);
  std::size_t LPeak = GPeak.load();
  while (LLive > LPeak && !GPeak.compare_exchange_weak(LPeak, LLive)) {
  }
}

long MaxRssKiB() {
  rusage LUsage{};
  ::getrusage(RUSAGE_SELF, &LUsage);
  return LUsage.ru_maxrss;
}

std::string Element(const std::string& AShape, long I) {
  const std::string N = std::to_string(100000 + I % 900000);
  if (AShape == "ids") return "{\"id\":" + N + "}";
  if (AShape == "pairs")
    return "{\"a\":" + std::to_string(10 + I % 90) + ",\"b\":" + std::to_string(10 + I % 89) + "}";
  return "{\"id\":" + N + ",\"name\":\"user" + N + "\",\"active\":" + (I % 2 ? "true" : "false") + "}";
}

std::string Document(const std::string& AShape, std::size_t ABytes) {
  // Sized first, so that making it leaves no peak of its own above it.
  std::size_t LSize = 2;
  long LCount = 0;
  while (LSize < ABytes) LSize += Element(AShape, LCount++).size() + 1;
  std::string LText;
  LText.reserve(LSize);
  LText += '[';
  for (long I = 0; I < LCount; ++I) {
    if (I) LText += ',';
    LText += Element(AShape, I);
  }
  LText += ']';
  return LText;
}

int Run(const std::string& AShape, std::size_t ABytes) {
  const std::string LText = Document(AShape, ABytes);
  const long LBaseline = MaxRssKiB();
  const std::size_t LHeapBefore = GLive.load();
  GPeak = LHeapBefore;
  TOwnedPtr<TJSONData> LValue = GetJSON(LText);
  const long LPeak = MaxRssKiB();
  const double LSize = static_cast<double>(LText.size());
  std::printf(
      "%-8s document %7.2f MB  resident peak above it %8.2f MB (%5.2fx)  heap peak above it %8.2f MB "
      "(%5.2fx)\n",
      AShape.c_str(), LSize / 1e6, (LPeak - LBaseline) * 1024.0 / 1e6, (LPeak - LBaseline) * 1024.0 / LSize,
      (GPeak.load() - LHeapBefore) / 1e6, (GPeak.load() - LHeapBefore) / LSize);
  return LValue && LValue->JSONType() == jtArray ? 0 : 1;
}

}  // namespace

void* operator new(std::size_t ASize) {
  void* LPointer = std::malloc(ASize ? ASize : 1);
  if (!LPointer) throw std::bad_alloc();
  Count(LPointer);
  return LPointer;
}
void operator delete(void* APointer) noexcept {
  if (APointer) GLive -= malloc_usable_size(APointer);
  std::free(APointer);
}
void operator delete(void* APointer, std::size_t) noexcept {
  operator delete(APointer);
}

int main(int argc, char** argv) {
  const double LMiB = argc > 1 ? std::atof(argv[1]) : 12.3;
  const std::size_t LBytes = static_cast<std::size_t>(LMiB * 1048576);
  int LStatus = 0;
  for (const char* LShape : {"ids", "pairs", "records"}) {
    std::fflush(stdout);
    const pid_t LChild = ::fork();
    if (LChild == 0) {
      const int LResult = Run(LShape, LBytes);
      std::fflush(stdout);
      std::_Exit(LResult);
    }
    int LWait = 0;
    ::waitpid(LChild, &LWait, 0);
    if (!WIFEXITED(LWait) || WEXITSTATUS(LWait) != 0) LStatus = 1;
  }
  return LStatus;
}
