/*
 * Checks the rules a transparent proxy keeps about its chain, its settings and the operations it
 * refuses, using a proxy kind that records the connections asked of it instead of making them.
 * Each test builds its proxies through one helper that hands back an owner, while the links
 * between proxies are raw pointers taken from those owners. The connect test then reads the
 * recorded calls back proxy by proxy, to see which hop was told to reach which address. No socket
 * is opened, so the host names and ports are only values to compare.
 */
#include "IdCustomTransparentProxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Classes.h"
#include "IdExceptionCore.h"
#include "RecordingProxy.h"

namespace {

using TProxyPtr = TOwnedPtr<TRecordingProxy>;

// The caller owns the result. Called without arguments it gives an empty host and port 0, enough
// for tests that look only at links or refusals.
TProxyPtr NewProxy(const std::string& AHost = std::string(), std::uint16_t APort = 0) {
  TProxyPtr LProxy(TComponent::Create<TRecordingProxy>());
  LProxy->SetHost(AHost);
  LProxy->SetPort(APort);
  return LProxy;
}

TEST(TransparentProxyChain, CircularLinksAreRefusedAndChangeNothing) {
  struct TCase {
    const char* Name;
    // Links made beforehand, as (from, to) indexes into the four proxies.
    std::vector<std::pair<int, int>> Links;
    int Target;    // whose ChainedProxy is set
    int Value;     // to which proxy
    int Expected;  // the target's link afterwards, -1 for none
  };
  // In the third case the links are 0 to 3, 2 to 1 and 1 to 0. Setting 0 to 2 would close the ring
  // 0, 2, 1, 0, so it must be refused by following the whole chain, and proxy 0 must still point
  // to 3.
  const TCase LCases[] = {
      {"to itself", {}, 0, 0, -1},
      {"to a proxy that leads back", {{1, 0}}, 0, 1, -1},
      {"through two hops, the existing link kept", {{0, 3}, {2, 1}, {1, 0}}, 0, 2, 3},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    std::vector<TProxyPtr> P;
    for (int i = 0; i < 4; ++i) P.push_back(NewProxy());
    // These links are made outside the try block, so a case's preparation must not itself form a
    // ring at any step.
    for (auto [LFrom, LTo] : LCase.Links) P[LFrom]->SetChainedProxy(P[LTo].get());
    try {
      P[LCase.Target]->SetChainedProxy(P[LCase.Value].get());
      ADD_FAILURE() << "no exception";
    } catch (const EIdTransparentProxyCircularLink& E) {
      EXPECT_EQ(E.Message(), "TRecordingProxy: Circular links are not allowed");
    }
    EXPECT_EQ(P[LCase.Target]->GetChainedProxy(), LCase.Expected < 0 ? nullptr : P[LCase.Expected].get());
    // Break the links before the proxies go, in any order.
    for (auto& LProxy : P) LProxy->SetChainedProxy(nullptr);
  }
}

TEST(TransparentProxyChain, FreeingTheChainedProxyClearsTheLink) {
  TProxyPtr A = NewProxy();
  // A raw pointer on purpose: the test frees this proxy itself, and an owner would free it a
  // second time.
  TRecordingProxy* B = TComponent::Create<TRecordingProxy>();
  A->SetChainedProxy(B);
  ASSERT_EQ(A->GetChainedProxy(), B);
  FreeObject(B);
  EXPECT_EQ(A->GetChainedProxy(), nullptr);
}

TEST(TransparentProxyAssign, CopiesTheSettingsButNeverTheChain) {
  TProxyPtr LSource = NewProxy("proxy.example", 1080);
  LSource->SetIPVersion(Id_IPv6);
  LSource->SetUsername("user");
  LSource->SetPassword("secret");
  TProxyPtr LChain = NewProxy();
  LSource->SetChainedProxy(LChain.get());

  // The destination starts with values unlike the source's, so a host or port left uncopied shows
  // up.
  TProxyPtr LDest = NewProxy("old", 1);
  LDest->Assign(LSource.get());
  EXPECT_EQ(LDest->GetHost(), "proxy.example");
  EXPECT_EQ(LDest->GetPort(), 1080);
  EXPECT_EQ(LDest->GetIPVersion(), Id_IPv6);
  EXPECT_EQ(LDest->GetUsername(), "user");
  EXPECT_EQ(LDest->GetPassword(), "secret");
  EXPECT_EQ(LDest->GetChainedProxy(), nullptr);
}

TEST(TransparentProxyAssign, FromAnUnrelatedObjectIsTheAssignmentError) {
  TProxyPtr LDest = NewProxy("kept", 7);
  TStringList LOther;
  EXPECT_THROW(LDest->Assign(&LOther), EConvertError);
  // A refused assignment must leave the earlier settings as they were.
  EXPECT_EQ(LDest->GetHost(), "kept");
}

TEST(TransparentProxyConnect, TunnelsThroughEnabledChainedProxiesOnly) {
  struct TCase {
    const char* Name;
    int ChainLength;  // proxies after the first
    bool ChainEnabled;
  };
  const TCase LCases[] = {
      {"no chain", 0, true},
      {"disabled chained proxy is skipped", 1, false},
      {"one chained proxy", 1, true},
      {"two chained proxies", 2, true},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TProxyPtr LFirst = NewProxy("first", 1001);
    // Growing the vector moves the owners but not the proxies, so the raw pointers held in the
    // links and in LLast stay valid.
    std::vector<TProxyPtr> LChain;
    TRecordingProxy* LLast = LFirst.get();
    for (int i = 0; i < LCase.ChainLength; ++i) {
      LChain.push_back(NewProxy("hop" + std::to_string(i + 1), static_cast<std::uint16_t>(2001 + i)));
      LChain.back()->SetEnabled(LCase.ChainEnabled);
      LLast->SetChainedProxy(LChain.back().get());
      LLast = LChain.back().get();
    }
    // The handler is only passed along, never used, by the recording kind.
    auto* LHandler = reinterpret_cast<TIdIOHandler*>(0x1);
    // IPv6 is asked for because the hops use IPv4: the checks can then tell the caller's version
    // from the one used between proxies.
    LFirst->Connect(LHandler, "dest.example", 80, Id_IPv6);

    // With nothing enabled behind it, the first proxy must go straight to the destination, and a
    // disabled hop must not be called at all.
    if (LCase.ChainLength == 0 || !LCase.ChainEnabled) {
      ASSERT_EQ(LFirst->Calls().size(), 1u);
      EXPECT_EQ(LFirst->Calls()[0].Host, "dest.example");
      EXPECT_EQ(LFirst->Calls()[0].Port, 80);
      EXPECT_EQ(LFirst->Calls()[0].IPVersion, Id_IPv6);
      for (auto& LHop : LChain) EXPECT_TRUE(LHop->Calls().empty());
      continue;
    }
    // Each proxy opens a tunnel to the next one over IPv4; the last one to
    // the destination with the caller's IP version.
    std::vector<TRecordingProxy*> LAll{LFirst.get()};
    // With two chained proxies the first records hop1:2001, hop1 records hop2:2002, both over
    // IPv4, and hop2 records dest.example:80 over IPv6.
    for (auto& LHop : LChain) LAll.push_back(LHop.get());
    for (size_t i = 0; i < LAll.size(); ++i) {
      // Exactly one call each; the assertion also ends the test before an empty list could be
      // indexed.
      ASSERT_EQ(LAll[i]->Calls().size(), 1u) << i;
      const TRecordingProxy::TCall& LCall = LAll[i]->Calls()[0];
      EXPECT_EQ(LCall.IOHandler, LHandler);
      if (i + 1 < LAll.size()) {
        EXPECT_EQ(LCall.Host, LAll[i + 1]->GetHost());
        EXPECT_EQ(LCall.Port, LAll[i + 1]->GetPort());
        EXPECT_EQ(LCall.IPVersion, Id_IPv4);
      } else {
        EXPECT_EQ(LCall.Host, "dest.example");
        EXPECT_EQ(LCall.Port, 80);
        EXPECT_EQ(LCall.IPVersion, Id_IPv6);
      }
    }
  }
}

TEST(TransparentProxyBase, BindListenAndUDPAreNotSupported) {
  TProxyPtr LProxy = NewProxy();
  TIdBytes LBuffer(8);
  std::string LIP;
  std::uint16_t LPort = 0;
  TIdIPVersion LVersion = Id_IPv4;
  // The handler passed is null throughout, so each refusal has to come before any use of it. The
  // lambdas capture by reference and run only while the locals above are alive.
  const std::vector<std::pair<const char*, std::function<void()>>> LCantBind = {
      {"Bind", [&] { LProxy->Bind(nullptr, "127.0.0.1", 1, Id_IPv4); }},
      {"Bind on a port", [&] { LProxy->Bind(nullptr, 1); }},
      {"Listen", [&] { LProxy->Listen(nullptr, 0); }},
  };
  for (auto& [LName, LCall] : LCantBind) {
    SCOPED_TRACE(LName);
    try {
      LCall();
      ADD_FAILURE() << "no exception";
    } catch (const EIdTransparentProxyCantBind& E) {
      EXPECT_EQ(E.Message(), "Transparent proxy cannot bind.");
    }
  }
  // Kept apart from the bind group because these calls raise a different exception class with its
  // own message.
  const std::vector<std::pair<const char*, std::function<void()>>> LNoUDP = {
      {"OpenUDP", [&] { LProxy->OpenUDP(nullptr); }},
      {"CloseUDP", [&] { LProxy->CloseUDP(nullptr); }},
      {"RecvFromUDP", [&] { LProxy->RecvFromUDP(nullptr, LBuffer, LIP, LPort, LVersion, 0); }},
      {"SendToUDP", [&] { LProxy->SendToUDP(nullptr, "127.0.0.1", 1, Id_IPv4, LBuffer); }},
  };
  for (auto& [LName, LCall] : LNoUDP) {
    SCOPED_TRACE(LName);
    try {
      LCall();
      ADD_FAILURE() << "no exception";
    } catch (const EIdTransparentProxyUDPNotSupported& E) {
      EXPECT_EQ(E.Message(), "UDP Not supported by this proxy.");
    }
  }
}

}  // namespace
