// Storing the cookies of one response: N Set-Cookie lines into a fresh
// manager. Every iteration stores 10,000 cookies in all (10000 / N
// responses), so the medians compare the cost per cookie at each N:
//
//   bench/ratios.py build/bench/cookie_store_bench
//
// Store: N new cookies. Replace: the same response twice, so that the
// second one replaces every cookie of the first.
#include <benchmark/benchmark.h>

#include <string>

#include "Classes.h"
#include "IdCookieManager.h"
#include "IdURI.h"

namespace {

constexpr int CookiesPerIteration = 10000;

void FillSetCookieLines(TStringList& ALines, int ACount) {
  for (int i = 0; i < ACount; ++i)
    ALines.Add("session" + std::to_string(i) + "=v" + std::to_string(i) + "; Path=/; Max-Age=3600");
}

void StoreResponses(benchmark::State& AState, int ATimesEach) {
  const int LPerResponse = static_cast<int>(AState.range(0));
  TStringList LLines;
  FillSetCookieLines(LLines, LPerResponse);
  const TIdURI LURI("http://www.example.com/app/page");
  for (auto _ : AState) {
    for (int R = 0; R < CookiesPerIteration / LPerResponse; ++R) {
      TOwnedPtr<TIdCookieManager> LManager(TComponent::Create<TIdCookieManager>());
      for (int T = 0; T < ATimesEach; ++T) LManager->AddServerCookies(&LLines, &LURI);
      benchmark::DoNotOptimize(LManager->GetCookieCollection()->Count());
    }
  }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations()) * CookiesPerIteration * ATimesEach);
}

void BM_Store(benchmark::State& AState) {
  StoreResponses(AState, 1);
}
BENCHMARK(BM_Store)->Name("Store/Reference100")->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Store)->Name("Store")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Replace(benchmark::State& AState) {
  StoreResponses(AState, 2);
}
BENCHMARK(BM_Replace)->Name("Replace/Reference100")->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replace)->Name("Replace")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
