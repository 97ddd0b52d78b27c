// What the lock of shared free-notification lists costs a single thread: a
// component linked for free notification to a partner and freed, with a
// partner whose list is edited under the lock (shared, as a cookie manager
// is) and with one whose list is not (Reference). Run through ratios.py:
//
//   bench/ratios.py build/bench/free_notification_bench
#include <benchmark/benchmark.h>

#include "Classes.h"
#include "IdCookieManager.h"
#include "IdHTTP.h"

namespace {

class TPlainPartner : public TComponent {};

class TSharedPartner : public TComponent {
 public:
  void InitComponent() override {
    TComponent::InitComponent();
    SetFreeNotifyShared();
  }
};

template <class TPartner>
void BM_ComponentLink(benchmark::State& AState) {
  TOwnedPtr<TPartner> LPartner(TComponent::Create<TPartner>());
  for (auto _ : AState) {
    TOwnedPtr<TComponent> LClient(TComponent::Create<TComponent>());
    LPartner->FreeNotification(LClient.get());
    LClient.reset();
  }
}
BENCHMARK(BM_ComponentLink<TPlainPartner>)->Name("ComponentLink/Reference");
BENCHMARK(BM_ComponentLink<TSharedPartner>)->Name("ComponentLink/Shared");

// The same with an HTTP client, the component a cookie manager is shared
// with.
template <class TPartner>
void BM_ClientLink(benchmark::State& AState) {
  TOwnedPtr<TPartner> LPartner(TComponent::Create<TPartner>());
  for (auto _ : AState) {
    TOwnedPtr<TIdHTTP> LClient(TComponent::Create<TIdHTTP>());
    LPartner->FreeNotification(LClient.get());
    LClient.reset();
  }
}
BENCHMARK(BM_ClientLink<TPlainPartner>)->Name("ClientLink/Reference");
BENCHMARK(BM_ClientLink<TSharedPartner>)->Name("ClientLink/Shared");

void BM_ClientLinkCookieManager(benchmark::State& AState) {
  TOwnedPtr<TIdCookieManager> LManager(TComponent::Create<TIdCookieManager>());
  for (auto _ : AState) {
    TOwnedPtr<TIdHTTP> LClient(TComponent::Create<TIdHTTP>());
    LClient->SetCookieManager(LManager.get());
    LClient.reset();
  }
}
BENCHMARK(BM_ClientLinkCookieManager)->Name("ClientLink/CookieManager");

}  // namespace
