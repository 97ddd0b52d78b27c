// Servers that close a kept-alive connection without saying so: waitress
// right after a HEAD reply, tinyproxy a moment after each forwarded reply.
// A request sent into that moment meets the close before any byte of its
// reply; an idempotent request then goes again on a new connection
// (RFC 9112, 9.3.1.1), so each call below succeeds every time.
#include <gtest/gtest.h>

#include <string>

#include "IdHTTP.h"
#include "Peers.h"

using namespace peers;

namespace {

constexpr int Rounds = 40;

TOwnedPtr<TIdHTTP> NewClient() {
  TOwnedPtr<TIdHTTP> LHTTP(TComponent::Create<TIdHTTP>());
  // A server that stalls fails the test instead of hanging it. No connect
  // time-out: a connect under one waits in steps of 125 ms, which would
  // make the rounds slow, and loopback refuses at once.
  LHTTP->SetReadTimeout(10000);
  return LHTTP;
}

std::uint16_t LocalPort(TIdHTTP* AHTTP) {
  TIdIOHandlerSocket* LSocket = AHTTP->GetSocket();
  return LSocket && LSocket->GetBinding() ? LSocket->GetBinding()->GetPort() : 0;
}

}  // namespace

TEST(HttpReuse, WaitressClosingAfterHeadDoesNotFailTheNextGet) {
  THttpbinPeer& LBin = SharedDaemon<THttpbinPeer>("httpbin");
  int LNewConnections = 0;
  for (int I = 0; I < Rounds; ++I) {
    SCOPED_TRACE("round " + std::to_string(I));
    TOwnedPtr<TIdHTTP> LHTTP = NewClient();
    LHTTP->Head(LBin.Url("/get"));
    EXPECT_EQ(200, LHTTP->GetResponseCode());
    const std::uint16_t LPort = LocalPort(LHTTP.get());
    std::string LBody;
    EXPECT_NO_THROW(LBody = LHTTP->Get(LBin.Url("/get?round=" + std::to_string(I))));
    EXPECT_NE(std::string::npos, LBody.find("\"round\":\"" + std::to_string(I) + "\"")) << LBody;
    if (LocalPort(LHTTP.get()) != LPort) ++LNewConnections;
  }
  // How often the GET went on a connection of its own (noticed before
  // sending, or sent again): for the record, not a condition.
  RecordProperty("GetsOnANewConnection", LNewConnections);
}

TEST(HttpReuse, TinyproxyClosingAfterAReplyDoesNotFailTheNextRequest) {
  TNginxPeer& LNginx = SharedDaemon<TNginxPeer>("nginx");
  TTinyproxyPeer& LProxy = SharedDaemon<TTinyproxyPeer>("tinyproxy");
  for (int I = 0; I < Rounds; ++I) {
    SCOPED_TRACE("round " + std::to_string(I));
    TOwnedPtr<TIdHTTP> LProxied = NewClient();
    LProxied->GetProxyParams()->SetProxyServer("127.0.0.1");
    LProxied->GetProxyParams()->SetProxyPort(LProxy.Port());
    TMemoryStream LBody;
    LProxied->Get(LNginx.Url("/chunked/lines.txt"), &LBody);
    EXPECT_EQ(10485760, LBody.GetSize());
    std::string LHello;
    EXPECT_NO_THROW(LHello = LProxied->Get(LNginx.Url("/hello.txt")));
    EXPECT_EQ("hello, nginx\n", LHello);
    // A third request on what is left, with a HEAD in between.
    EXPECT_NO_THROW(LProxied->Head(LNginx.Url("/hello.txt")));
    EXPECT_NO_THROW(LHello = LProxied->Get(LNginx.Url("/hello.txt")));
    EXPECT_EQ("hello, nginx\n", LHello);
  }
}
