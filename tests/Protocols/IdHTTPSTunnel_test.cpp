// The bytes that come in the same receive as a proxy's reply, through an
// HTTP proxy's CONNECT tunnel and through a SOCKS 5 proxy, in front of an
// in-test TLS server: after the reply they are the tunnel's, so they are
// the server's TLS stream and go to TLS first, once, in order; surplus
// that is no TLS fails the handshake and never reaches the caller as the
// server's answer. A scripted proxy plays this, since no real one sends its
// reply and tunnel bytes together on demand; a plain CONNECT tunnel for
// comparison.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "IdHTTP.h"
#include "IdSSLOpenSSL.h"
#include "IdSocks.h"
#include "LoopbackServer.h"
#include "TLSTestServer.h"
#include "TestCA.h"
#include "TunnelProxy.h"
#include "UseProxy.h"

namespace {

const testca::TTestCA& CA() {
  static const testca::TTestCA LCA;
  return LCA;
}

// The record header of every TLS 1.2 and 1.3 server's first flight: a
// handshake record, legacy version 3.3.
const std::string KServerRecordStart("\x16\x03\x03", 3);

enum TProxyKind { pkHttpConnect, pkSocks5 };

struct TClient {
  TOwnedPtr<TIdHTTP> HTTP;
  TOwnedPtr<TIdSocksInfo> Socks;
  TIdSSLIOHandlerSocketOpenSSL* TLS = nullptr;
};

// An HTTP client that trusts the test CA and goes through the proxy at
// APort, of the kind given.
TClient NewClient(TProxyKind AKind, std::uint16_t APort) {
  TClient LClient;
  LClient.HTTP.reset(TComponent::Create<TIdHTTP>());
  LClient.HTTP->SetReadTimeout(10000);
  LClient.TLS = TComponent::Create<TIdSSLIOHandlerSocketOpenSSL>(LClient.HTTP.get());
  LClient.TLS->SetCAFile(CA().CAFile());
  if (AKind == pkHttpConnect) {
    LClient.HTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
    LClient.HTTP->GetProxyParams()->SetProxyPort(APort);
  } else {
    LClient.Socks = UseProxy(LClient.TLS, APort);
  }
  LClient.HTTP->SetIOHandler(LClient.TLS);
  return LClient;
}

TTunnelProxy::TGreeting GreetingOf(TProxyKind AKind) {
  return AKind == pkHttpConnect ? TTunnelProxy::TGreeting(&TTunnelProxy::HttpConnect)
                                : TTunnelProxy::TGreeting(&TTunnelProxy::Socks5Connect);
}

size_t Count(const std::string& AText, const std::string& APart) {
  size_t LCount = 0;
  for (size_t P = AText.find(APart); P != std::string::npos; P = AText.find(APart, P + 1)) ++LCount;
  return LCount;
}

const char* NameOf(TProxyKind AKind) {
  return AKind == pkHttpConnect ? "HTTP CONNECT" : "SOCKS 5";
}

}  // namespace

// The server's first bytes in the proxy's reply: the handshake must take
// them (or it fails on a record without its start), and they must not come
// back as answer bytes afterwards (or the answer would not parse).
TEST(HttpsTunnel, TheServersFirstBytesInTheProxysReplyGoToTlsOnce) {
  for (TProxyKind LKind : {pkHttpConnect, pkSocks5}) {
    SCOPED_TRACE(NameOf(LKind));
    TTLSTestServer LServer(CA().Good(), [](SSL* S, int, int) {
      TTLSTestServer::ReadHead(S);
      TTLSTestServer::WriteAll(S, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nfrom origin\n");
      TTLSTestServer::CloseNotify(S);
    });
    const std::uint16_t LServerPort = LServer.Start();
    TTunnelProxy LProxy(LServerPort, GreetingOf(LKind), {KServerRecordStart, true});
    TClient LClient = NewClient(LKind, LProxy.Start());
    const std::string LURL = "https://localhost:" + std::to_string(LServerPort) + "/x";
    std::string LAnswer, LError;
    try {
      LAnswer = LClient.HTTP->Get(LURL);
    } catch (const Exception& E) {
      LError = E.Message();
    }
    EXPECT_EQ("", LError);
    EXPECT_EQ("from origin\n", LAnswer);
    EXPECT_EQ("localhost", LClient.TLS->GetCheckedHost());
    LClient.HTTP->Disconnect();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_TRUE(LProxy.Wait()) << LProxy.Error();
    if (LKind == pkHttpConnect) {
      EXPECT_EQ(0u,
                LProxy.Request().rfind("CONNECT localhost:" + std::to_string(LServerPort) + " HTTP/1.1\r\n"))
          << LProxy.Request();
    }
  }
}

// Surplus of the proxy's own, here a forged answer in the clear: it is read
// as the server's TLS stream, which it is not, so the handshake fails with
// OpenSSL's reason, the connection is closed, and the forgery is never
// returned as the server's answer.
TEST(HttpsTunnel, ProxySurplusThatIsNoTlsFailsTheHandshake) {
  for (TProxyKind LKind : {pkHttpConnect, pkSocks5}) {
    SCOPED_TRACE(NameOf(LKind));
    TTLSTestServer LServer(CA().Good(), [](SSL* S, int, int) {
      TTLSTestServer::ReadHead(S);
      TTLSTestServer::WriteAll(S, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nfrom origin\n");
    });
    const std::uint16_t LServerPort = LServer.Start();
    TTunnelProxy LProxy(LServerPort, GreetingOf(LKind),
                        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nforged\n", false});
    TClient LClient = NewClient(LKind, LProxy.Start());
    const std::string LURL = "https://localhost:" + std::to_string(LServerPort) + "/x";
    std::string LAnswer, LError;
    try {
      LAnswer = LClient.HTTP->Get(LURL);
    } catch (const EIdSSLProtocolError& E) {
      LError = E.Message();
    }
    EXPECT_EQ("", LAnswer);
    EXPECT_EQ("TLS handshake with localhost failed: wrong version number", LError);
    EXPECT_FALSE(LClient.HTTP->Connected());
    EXPECT_FALSE(LClient.TLS->SSLActive());
  }
}

// Without TLS the same holds for a plain CONNECT tunnel: the bytes after
// the proxy's reply are the first of the server's answer, read once.
TEST(HttpsTunnel, ThroughAPlainConnectTunnelTheFirstBytesAreTheServersToo) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nfrom origin\n")
      .ReceiveToEnd();
  const std::uint16_t LServerPort = LServer.Start();
  TTunnelProxy LProxy(LServerPort, &TTunnelProxy::HttpConnect, {"HTTP/1.1 ", true});
  TOwnedPtr<TIdHTTP> LHTTP(TComponent::Create<TIdHTTP>());
  LHTTP->SetReadTimeout(10000);
  LHTTP->SetHTTPOptions(TIdHTTPOptions{hoNonSSLProxyUseConnectVerb});
  LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
  LHTTP->GetProxyParams()->SetProxyPort(LProxy.Start());
  EXPECT_EQ("from origin\n", LHTTP->Get("http://localhost:" + std::to_string(LServerPort) + "/x"));
  LHTTP->Disconnect();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_TRUE(LProxy.Wait()) << LProxy.Error();
  // The request went through the tunnel, once.
  EXPECT_EQ(1u, Count(LServer.Received(), "GET ")) << LServer.Received();
  EXPECT_NE(std::string::npos, LServer.Received().find("/x HTTP/1.1\r\n")) << LServer.Received();
}
