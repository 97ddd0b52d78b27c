// The socket's address family behind a proxy: it is that of the proxy, the
// host actually connected to, whatever family the target URL names. Every
// pairing of an IPv4 or IPv6 proxy with an IPv4, IPv6 or named target, for
// an HTTP proxy and for SOCKS 5, against scripted proxies on 127.0.0.1 and
// ::1. The named target is passed to the proxy as a name, never looked up.
#include <gtest/gtest.h>

#include <string>

#include "HTTPFixture.h"
#include "IdIOHandlerStack.h"
#include "IdSocks.h"
#include "LoopbackServer.h"
#include "TestBytes.h"

namespace {

using namespace httptest;

struct TTarget {
  const char* Name;
  const char* Host;  // as written in the URL
  // The SOCKS 5 address as sent: type and address bytes.
  std::string SocksAddress;
};

const TTarget KTargets[] = {
    {"IPv4 target", "127.0.0.1", std::string("\x01\x7f\x00\x00\x01", 5)},
    {"IPv6 target", "[::1]", std::string("\x04", 1) + std::string(15, '\0') + std::string("\x01", 1)},
    {"named target", "target.example", std::string("\x03\x0etarget.example", 16)},
};

struct TProxy {
  const char* Name;
  const char* Host;
  bool IPv6;
};

const TProxy KProxies[] = {
    {"IPv4 proxy", "127.0.0.1", false},
    {"IPv6 proxy", "::1", true},
};

constexpr std::uint16_t KTargetPort = 8080;

std::string TargetUrl(const TTarget& ATarget) {
  return std::string("http://") + ATarget.Host + ":" + std::to_string(KTargetPort) + "/x";
}

TEST(HTTPProxyFamily, AnHTTPProxyIsReachedInItsOwnFamilyForEveryTarget) {
  for (const TProxy& LProxy : KProxies) {
    for (const TTarget& LTarget : KTargets) {
      SCOPED_TRACE(std::string(LProxy.Name) + ", " + LTarget.Name);
      TLoopbackServer LServer;
      LServer.SetIPv6(LProxy.IPv6);
      LServer.ReceiveUntil("\r\n\r\n").Send(Ok("ok", {"Connection: close"})).Close();
      LServer.Start();
      THTTPPtr LHTTP = NewHTTP();
      LHTTP->SetReadTimeout(5000);
      LHTTP->GetProxyParams()->SetProxyServer(LProxy.Host);
      LHTTP->GetProxyParams()->SetProxyPort(LServer.Port());
      EXPECT_EQ(MessageOf([&] { EXPECT_EQ(LHTTP->Get(TargetUrl(LTarget)), "ok"); }), "(no exception)");
      ASSERT_TRUE(LServer.Wait()) << LServer.Error();
      const auto LHeads = SplitRequests(LServer.Received());
      ASSERT_EQ(LHeads.size(), 1u);
      EXPECT_EQ(LHeads[0].FRequestLine, "GET " + TargetUrl(LTarget) + " HTTP/1.1");
    }
  }
}

TEST(HTTPProxyFamily, ASocks5ProxyIsReachedInItsOwnFamilyForEveryTarget) {
  const std::string LGreeting("\x05\x01\x00", 3);
  const std::string LPort("\x1f\x90", 2);  // 8080
  // The proxy's IPVersion left at its default (the address literal alone
  // says which family the socket needs) or set to the proxy's family, as a
  // program that knows it does.
  for (const bool LVersionSet : {false, true}) {
    for (const TProxy& LProxy : KProxies) {
      for (const TTarget& LTarget : KTargets) {
        SCOPED_TRACE(std::string(LProxy.Name) + ", " + LTarget.Name + (LVersionSet ? ", IPVersion set" : ""));
        const std::string LRequest = std::string("\x05\x01\x00", 3) + LTarget.SocksAddress + LPort;
        TLoopbackServer LServer;
        LServer.SetIPv6(LProxy.IPv6);
        LServer.Receive(LGreeting.size()).Send(std::string("\x05\x00", 2));
        LServer.Receive(LRequest.size()).Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10));
        LServer.ReceiveUntil("\r\n\r\n").Send(Ok("ok", {"Connection: close"})).Close();
        LServer.Start();
        TOwnedPtr<TIdSocksInfo> LSocks(TComponent::Create<TIdSocksInfo>());
        if (LVersionSet) LSocks->SetIPVersion(LProxy.IPv6 ? Id_IPv6 : Id_IPv4);
        LSocks->SetHost(LProxy.Host);
        LSocks->SetPort(LServer.Port());
        LSocks->SetVersion(svSocks5);
        TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
        LHandler->SetTransparentProxy(LSocks.get());
        THTTPPtr LHTTP = NewHTTP();
        LHTTP->SetIOHandler(LHandler.get());
        LHTTP->SetReadTimeout(5000);
        EXPECT_EQ(MessageOf([&] { EXPECT_EQ(LHTTP->Get(TargetUrl(LTarget)), "ok"); }), "(no exception)");
        LHTTP->Disconnect();
        ASSERT_TRUE(LServer.Wait()) << LServer.Error();
        const std::string LReceived = LServer.Received();
        EXPECT_EQ(testbytes::Hex(LReceived.substr(0, LGreeting.size() + LRequest.size())),
                  testbytes::Hex(LGreeting + LRequest));
        const auto LHeads = SplitRequests(LReceived.substr(LGreeting.size() + LRequest.size()));
        ASSERT_EQ(LHeads.size(), 1u);
        EXPECT_EQ(LHeads[0].FRequestLine, "GET /x HTTP/1.1");
        EXPECT_EQ(LHeads[0].Header("Host"), std::string(LTarget.Host) + ":" + std::to_string(KTargetPort));
      }
    }
  }
}

}  // namespace
