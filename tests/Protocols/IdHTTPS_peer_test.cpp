// The HTTP client over TLS against real servers on loopback, with
// certificates from a test CA made for the run: nginx (every framing, keep-
// alive, a large body, redirects between http and https, and one HTTPS port
// per refused certificate), tinyproxy (a CONNECT tunnel) and dante (SOCKS5
// with the host name sent to the proxy). The close without close_notify in
// the middle of a body is played by an in-test TLS server, since no real
// server does it on demand.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "IdHTTP.h"
#include "IdResourceStringsCore.h"
#include "IdSSLOpenSSL.h"
#include "IdSocks.h"
#include "MessageOf.h"
#include "NginxTLSPeer.h"
#include "Peers.h"
#include "ProcInfo.h"
#include "TLSTestServer.h"
#include "TestCA.h"
#include "UseProxy.h"

using namespace peers;

namespace {

using THTTPPtr = TOwnedPtr<TIdHTTP>;
using THandlerPtr = TOwnedPtr<TIdSSLIOHandlerSocketOpenSSL>;

// The static is built on the first call and then kept to the end of the run, so the certificates
// the servers show and the CA file the clients load come from the same authority.
const testca::TTestCA& CA() {
  static const testca::TTestCA LCA;
  return LCA;
}

// The HTTPS ports of the shared nginx, in this order.
enum TCertIndex { ciGood = 0, ciExpired, ciSelfSigned, ciWrongHost, ciUnknownIssuer };

// The cast is unchecked: it holds only while the factory registered under this name makes a
// TNginxTLSPeer.
TNginxTLSPeer& Nginx() {
  return static_cast<TNginxTLSPeer&>(SharedDaemon("nginx-tls", []() -> std::unique_ptr<TPeerDaemon> {
    TNginxTLSPeer::TOptions LOptions;
    // The list must stay in the order of TCertIndex, because tests pass an index to HttpsUrl to
    // pick the port: ciWrongHost is 3, and the fourth entry here is WrongHost.
    LOptions.Certs = {CA().Good(), CA().Expired(), CA().SelfSigned(), CA().WrongHost(), CA().UnknownIssuer()};
    return std::make_unique<TNginxTLSPeer>(LOptions);
  }));
}
TTinyproxyPeer& Tinyproxy() {
  return SharedDaemon<TTinyproxyPeer>("tinyproxy");
}
// As with Nginx(), the unchecked cast relies on the factory making this very type. The
// no-authentication mode matters as well: the test sets no user name or password.
TDantePeer& Dante() {
  return static_cast<TDantePeer&>(SharedDaemon("dante", []() -> std::unique_ptr<TPeerDaemon> {
    return std::make_unique<TDantePeer>(TDanteMode::Socks4And5NoAuth);
  }));
}

// With these limits, 20 seconds for a read and 10 for a connect, a stalled peer ends in an
// exception and a failed test instead of a run that hangs.
THTTPPtr NewClient() {
  THTTPPtr LHTTP(TComponent::Create<TIdHTTP>());
  LHTTP->SetReadTimeout(20000);
  LHTTP->SetConnectTimeout(10000);
  return LHTTP;
}

// A TLS handler that trusts the test CA, owned by AHTTP.
TIdSSLIOHandlerSocketOpenSSL* AttachTLS(TIdHTTP* AHTTP) {
  // AHTTP owns the handler, so the pointer returned is valid only as long as the client is. Call
  // this before the first https request: a client without a handler makes its own, which knows
  // nothing of the test CA.
  auto* LHandler = TComponent::Create<TIdSSLIOHandlerSocketOpenSSL>(AHTTP);
  LHandler->SetCAFile(CA().CAFile());
  AHTTP->SetIOHandler(LHandler);
  return LHandler;
}

// The tests take "" to mean that the call went through and compare anything else with the whole
// message, so a changed wording shows up as a failure.
std::string ErrorOf(const std::function<void()>& ACall) {
  return MessageOf(ACall, "");
}

bool Contains(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}

// A file that cannot be opened gives "", the same as an empty one; no error is raised.
std::string ReadFile(const std::string& APath) {
  std::ifstream LIn(APath);
  std::stringstream LText;
  LText << LIn.rdbuf();
  return LText.str();
}

// The local port stands for the connection: the same number before and after a request means it
// was reused, another number means a new one was opened. 0 means there is no socket or binding to
// ask.
std::uint16_t LocalPort(TIdHTTP* AHTTP) {
  TIdIOHandlerSocket* LSocket = AHTTP->GetSocket();
  return LSocket && LSocket->GetBinding() ? LSocket->GetBinding()->GetPort() : 0;
}

// Keeps no byte: counts them.
class TDiscardStream : public TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  // Reports every byte as taken, so the writer carries on. The size is the furthest point reached,
  // not the sum of the writes: with size 100, a seek to 40 and a write of 30 leave the position at
  // 70 and the size at 100.
  std::int64_t Write(const void*, std::int64_t ACount) override {
    FPosition += ACount;
    if (FPosition > FSize) FSize = FPosition;
    return ACount;
  }
  // Moves the position without checking it against the size. An offset from the end is added, so
  // going back takes a negative one: size 100 and offset -10 give 90. The size changes only
  // through Write or SetSize.
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    if (AOrigin == soBeginning) FPosition = AOffset;
    if (AOrigin == soCurrent) FPosition += AOffset;
    if (AOrigin == soEnd) FPosition = FSize + AOffset;
    return FPosition;
  }
  std::int64_t GetSize() override { return FSize; }
  void SetSize(std::int64_t ANewSize) override { FSize = ANewSize; }

 private:
  std::int64_t FPosition = 0;
  std::int64_t FSize = 0;
};

// Lines of 10 bytes: "000000000\n" to "001048575\n", as nginx.sh writes them.
bool IsLinesFile(const std::string& ABody, std::string& VWhy) {
  // 1048576 lines of 10 bytes make 10485760. Checking this first keeps each compare below inside
  // the string, since a start beyond its end would throw.
  if (ABody.size() != 10485760) {
    VWhy = "size " + std::to_string(ABody.size());
    return false;
  }
  char LExpected[16];
  for (size_t I = 0; I < 1048576; ++I) {
    std::snprintf(LExpected, sizeof LExpected, "%09zu\n", I);
    if (ABody.compare(I * 10, 10, LExpected) != 0) {
      // Only the first wrong line is reported, so a failure does not print 10 MB. When the body is
      // right, VWhy is left as it was.
      VWhy = "line " + std::to_string(I) + " is '" + ABody.substr(I * 10, 10) + "'";
      return false;
    }
  }
  return true;
}

// SSL_CERT_FILE for a scope: the file OpenSSL's default verify paths (the
// system store) take instead of the packaged bundle.
class TCertFileEnvironment {
 public:
  explicit TCertFileEnvironment(const std::string& AFile) {
    // The old value is copied before setenv runs, because setenv may invalidate the string that
    // getenv points to.
    if (const char* LOld = std::getenv("SSL_CERT_FILE")) FOld = LOld;
    ::setenv("SSL_CERT_FILE", AFile.c_str(), 1);
  }
  ~TCertFileEnvironment() {
    // The variable belongs to the whole process, so it has to be put back for the tests that
    // follow. An empty FOld means there is no value to put back.
    if (FOld.empty())
      ::unsetenv("SSL_CERT_FILE");
    else
      ::setenv("SSL_CERT_FILE", FOld.c_str(), 1);
  }

 private:
  std::string FOld;
};

}  // namespace

// ------------------------------------------------------------ nginx

TEST(NginxHttps, EveryFramingArrivesWholeFromAVerifiedServer) {
  const TNginxTLSPeer& LNginx = Nginx();
  // An empty TransferEncoding means that the reply has no such header. KeepsConnection says
  // whether the client is still connected once the body has been read.
  struct TCase {
    std::string Path;
    std::string TransferEncoding;
    bool KeepsConnection;
  };
  const std::vector<TCase> LCases = {
      {"/lines.txt", "", true},
      {"/chunked/lines.txt", "chunked", true},
      {"/close/lines.txt", "", false},
  };
  // A name and an IP address are matched against the certificate by different rules, so both are
  // tried. Each host gets one client for all three framings, with the closing one last.
  for (const std::string LHost : {"localhost", "127.0.0.1"}) {
    THTTPPtr LHTTP = NewClient();
    TIdSSLIOHandlerSocketOpenSSL* LTLS = AttachTLS(LHTTP.get());
    for (const TCase& C : LCases) {
      SCOPED_TRACE(LHost + C.Path);
      TMemoryStream LBody;
      EXPECT_EQ("", ErrorOf([&] { LHTTP->Get(LNginx.HttpsUrl(C.Path, LHost), &LBody); }));
      EXPECT_EQ(200, LHTTP->GetResponseCode());
      EXPECT_EQ(C.TransferEncoding, LHTTP->GetResponse()->GetTransferEncoding());
      std::string LWhy;
      EXPECT_TRUE(IsLinesFile(LBody.DataString(), LWhy)) << LWhy;
      EXPECT_EQ(C.KeepsConnection, LHTTP->Connected());
      EXPECT_EQ(ctSSL, LHTTP->GetRequest()->GetUseProxy());
      EXPECT_EQ(LHost, LTLS->GetCheckedHost());
    }
    // The /close/ case has just ended the connection, so this request must connect and shake hands
    // again. The empty file checks that a body of no bytes returns at once as "", and the 404 that
    // an error status is thrown with the status line as its message.
    EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.HttpsUrl("/hello.txt", LHost)));
    EXPECT_EQ("", LHTTP->Get(LNginx.HttpsUrl("/empty.txt", LHost)));
    EXPECT_EQ("HTTP/1.1 404 Not Found", ErrorOf([&] { LHTTP->Get(LNginx.HttpsUrl("/missing.txt", LHost)); }));
  }
}

TEST(NginxHttps, WithoutAHandlerTheClientMakesOneThatChecksTheSystemStore) {
  const TNginxTLSPeer& LNginx = Nginx();
  {
    // Our test CA is in no system store.
    THTTPPtr LHTTP = NewClient();
    // No handler is attached in this test, so the client has to make one, and verification must be
    // on without being asked for.
    EXPECT_EQ("Certificate verification failed for localhost: unable to get local issuer certificate",
              ErrorOf([&] { LHTTP->Get(LNginx.HttpsUrl("/hello.txt")); }));
    EXPECT_FALSE(LHTTP->Connected());
  }
  {
    // With the store pointed at it, the same request passes.
    TCertFileEnvironment LStore(CA().CAFile());
    // The variable is set before the client exists, so it is in place whenever the client's own
    // handler loads the store, and it is restored only after the client is gone.
    THTTPPtr LHTTP = NewClient();
    EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.HttpsUrl("/hello.txt")));
    EXPECT_NE(nullptr, dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(LHTTP->GetIOHandler()));
    EXPECT_TRUE(LHTTP->GetManagedIOHandler());
  }
}

TEST(NginxHttps, EachRefusedCertificateFailsWithItsReasonBeforeAnyRequestIsSent) {
  const TNginxTLSPeer& LNginx = Nginx();
  struct TCase {
    const char* What;
    TCertIndex Cert;
    std::string Host;
    std::string Error;
  };
  // The certificate for another host appears twice because a name and an address fail with
  // different messages.
  const std::vector<TCase> LCases = {
      {"wrong host name", ciWrongHost, "localhost",
       "Certificate verification failed for localhost: hostname mismatch"},
      {"wrong host address", ciWrongHost, "127.0.0.1",
       "Certificate verification failed for 127.0.0.1: IP address mismatch"},
      {"expired", ciExpired, "localhost",
       "Certificate verification failed for localhost: certificate has expired"},
      {"self-signed", ciSelfSigned, "localhost",
       "Certificate verification failed for localhost: self-signed certificate"},
      {"unknown authority", ciUnknownIssuer, "localhost",
       "Certificate verification failed for localhost: unable to get local issuer certificate"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    THTTPPtr LHTTP = NewClient();
    AttachTLS(LHTTP.get());
    // The marker is what the access log is searched for at the end: the expired case asks for
    // "/hello.txt?refused=1". Only this test uses it, so other tests' requests to the shared nginx
    // do not disturb the search.
    const std::string LPath = std::string("/hello.txt?refused=") + std::to_string(C.Cert);
    try {
      LHTTP->Get(LNginx.HttpsUrl(LPath, C.Host, C.Cert));
      ADD_FAILURE() << "the request succeeded";
    } catch (const EIdSSLCertificateRefused& E) {
      // The exception's type is part of the check: the right text in any other exception still
      // fails below.
      EXPECT_EQ(C.Error, E.Message());
    } catch (const Exception& E) {
      ADD_FAILURE() << "not a refused certificate: " << E.Message();
    }
    EXPECT_FALSE(LHTTP->Connected());
    // The same client still works with a good server.
    EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.HttpsUrl("/hello.txt", C.Host)));
  }
  // No refused request reached nginx.
  EXPECT_FALSE(Contains(ReadFile(LNginx.AccessLog()), "refused=")) << ReadFile(LNginx.AccessLog());
}

TEST(NginxHttps, RedirectsGoFromHttpToHttpsAndBack) {
  const TNginxTLSPeer& LNginx = Nginx();
  struct TCase {
    const char* What;
    std::string Url;
    std::string FinalProtocol;
    bool Encrypted;  // the last request
  };
  const std::vector<TCase> LCases = {
      {"to https", LNginx.Url("/to-https/hello.txt", "localhost"), "https", true},
      {"to http", LNginx.HttpsUrl("/to-http/hello.txt"), "http", false},
  };
  // A redirect across protocols must switch encryption on or off, both in a handler the caller
  // attached and in those the client makes for itself.
  for (bool LOwnHandler : {true, false}) {
    for (const TCase& C : LCases) {
      SCOPED_TRACE(std::string(C.What) +
                   (LOwnHandler ? ", attached handler" : ", the client's own handlers"));
      // Needed for the runs without an attached handler, where no CA file is set and the system
      // store decides.
      TCertFileEnvironment LStore(CA().CAFile());
      THTTPPtr LHTTP = NewClient();
      if (LOwnHandler) AttachTLS(LHTTP.get());
      LHTTP->SetHandleRedirects(true);
      EXPECT_EQ("hello, nginx\n", LHTTP->Get(C.Url));
      EXPECT_EQ(1, LHTTP->GetRedirectCount());
      EXPECT_EQ(C.FinalProtocol, LHTTP->GetURL()->GetProtocol());
      auto* LTLS = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(LHTTP->GetIOHandler());
      if (C.Encrypted) {
        // ASSERT rather than EXPECT, because the next line uses the pointer.
        ASSERT_NE(nullptr, LTLS);
        EXPECT_TRUE(LTLS->SSLActive());
      } else {
        // Either outcome is right after a redirect to http: a handler of another type, for which
        // the cast gives null, or the TLS handler with its encryption off.
        EXPECT_TRUE(!LTLS || !LTLS->SSLActive());
      }
    }
  }
}

TEST(NginxHttps, OneKeptAliveTlsConnectionServesManyRequests) {
  const TNginxTLSPeer& LNginx = Nginx();
  THTTPPtr LHTTP = NewClient();
  TIdSSLIOHandlerSocketOpenSSL* LTLS = AttachTLS(LHTTP.get());
  EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.HttpsUrl("/hello.txt")));
  const std::uint16_t LPort = LocalPort(LHTTP.get());
  // 0 would mean no connection, and comparing later ports with it would prove nothing.
  ASSERT_NE(0, LPort);
  // The reply announces 10485760 bytes but carries none. A client that waited for them, or took
  // the next reply for them, would fail in the loop below.
  LHTTP->Head(LNginx.HttpsUrl("/lines.txt"));
  EXPECT_EQ(10485760, LHTTP->GetResponse()->GetContentLength());
  // Even rounds fetch the chunked reply and odd ones the plain reply. A byte left unread by one
  // framing would spoil the next reply on the same connection.
  for (int I = 0; I < 200; ++I) {
    const std::string LBody = LHTTP->Get(LNginx.HttpsUrl(I % 2 ? "/hello.txt" : "/chunked/hello.txt"));
    if (LBody != "hello, nginx\n" || LocalPort(LHTTP.get()) != LPort || !LTLS->SSLActive()) {
      ADD_FAILURE() << "request " << I << ": '" << LBody << "' on local port " << LocalPort(LHTTP.get());
      break;
    }
  }
  // Another HTTPS port is another server: a new connection and handshake.
  EXPECT_EQ("Certificate verification failed for localhost: certificate has expired",
            ErrorOf([&] { LHTTP->Get(LNginx.HttpsUrl("/hello.txt", "localhost", ciExpired)); }));
  // The refused attempt took the place of the kept connection, so going back to the good port
  // needs a new one, seen by its different local port.
  EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.HttpsUrl("/hello.txt")));
  EXPECT_NE(LPort, LocalPort(LHTTP.get()));
}

TEST(NginxHttps, A200MiBBodyPassesWithFlatMemoryInEveryFraming) {
  const TNginxTLSPeer& LNginx = Nginx();
  THTTPPtr LHTTP = NewClient();
  AttachTLS(LHTTP.get());
  // A small request first, so that the first connection and handshake are paid for before any
  // baseline is taken.
  LHTTP->Get(LNginx.HttpsUrl("/hello.txt"));
  for (const std::string LPath : {"/large.bin", "/chunked/large.bin", "/close/large.bin"}) {
    SCOPED_TRACE(LPath);
    TDiscardStream LSink;
    // The peak must be reset before it is read: an earlier, higher peak would hide the growth
    // caused by this body.
    ResetPeakRss();
    const long LBefore = PeakRssKiB();
    EXPECT_EQ("", ErrorOf([&] { LHTTP->Get(LNginx.HttpsUrl(LPath), &LSink); }));
    const long LGrowth = PeakRssKiB() - LBefore;
    EXPECT_EQ(static_cast<std::int64_t>(LNginx.LargeSize()), LSink.GetSize());
    // The limit is 32 MiB, far below the size of the body, so a client that collected the body in
    // memory before writing it out would exceed it.
    EXPECT_LT(LGrowth, 32 * 1024) << "peak RSS grew by " << LGrowth << " KiB";
  }
}

// ------------------------------------------------------------ a cut body

TEST(TlsTruncation, APeerThatClosesWithoutCloseNotifyMidBodyGivesAnError) {
  struct TCase {
    const char* What;
    std::string Head;   // the reply head
    bool CloseNotify;   // after the body part
    std::string Error;  // "" : the body is whole
  };
  const std::string LBody(300000, 'b');
  // Each cut shows differently. Without a length, only close_notify tells a whole body from a cut
  // one. By length, 100000 of 400000 bytes are missing. In the chunked case 493e0 is hexadecimal
  // for 300000, so the chunk's data is complete and only its line end and the final zero chunk are
  // missing.
  const std::vector<TCase> LCases = {
      {"until the close, cut", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false, RSSSLUnexpectedEOF},
      {"until the close, whole", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true, ""},
      {"by length, cut", "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n", false, RSSSLUnexpectedEOF},
      {"chunked, cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n493e0\r\n", false,
       RSSSLUnexpectedEOF},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    // The handler refers to C and LBody, so both must outlive the server; they do, being declared
    // before it.
    TTLSTestServer LServer(CA().Good(), [&](SSL* S, int AFd, int) {
      TTLSTestServer::ReadHead(S);
      TTLSTestServer::WriteAll(S, C.Head + LBody);
      // CloseNotify sends the TLS alert that marks the proper end of the data. shutdown ends the
      // TCP connection underneath without it, so the client meets an end of file that TLS did not
      // announce.
      if (C.CloseNotify) {
        TTLSTestServer::CloseNotify(S);
      } else {
        ::shutdown(AFd, SHUT_RDWR);
      }
    });
    const std::uint16_t LPort = LServer.Start();
    THTTPPtr LHTTP = NewClient();
    AttachTLS(LHTTP.get());
    // Assigned only if Get returns, so after an error it must still be empty: the part of the body
    // that did arrive is not handed over as a result.
    std::string LResult;
    const std::string LError =
        ErrorOf([&] { LResult = LHTTP->Get("https://localhost:" + std::to_string(LPort) + "/cut"); });
    EXPECT_EQ(C.Error, LError);
    if (C.Error.empty()) {
      // Compared by hand, since EXPECT_EQ would print both bodies of 300000 bytes on a failure.
      EXPECT_TRUE(LResult == LBody) << "a body of " << LResult.size() << " bytes";
    } else {
      EXPECT_EQ("", LResult);
    }
    EXPECT_FALSE(LHTTP->Connected());
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

// ------------------------------------------------------------ proxies

TEST(TinyproxyHttps, TheConnectTunnelCarriesTlsToTheOrigin) {
  const TNginxTLSPeer& LNginx = Nginx();
  const TTinyproxyPeer& LProxy = Tinyproxy();
  THTTPPtr LHTTP = NewClient();
  TIdSSLIOHandlerSocketOpenSSL* LTLS = AttachTLS(LHTTP.get());
  LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
  LHTTP->GetProxyParams()->SetProxyPort(LProxy.Port());
  EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.HttpsUrl("/hello.txt")));
  // ctSSLProxy is the tunnelled form; the direct requests to nginx above report ctSSL.
  EXPECT_EQ(ctSSLProxy, LHTTP->GetRequest()->GetUseProxy());
  EXPECT_EQ("localhost", LTLS->GetCheckedHost());
  // The proxy only relays: it adds nothing to a reply it cannot read.
  EXPECT_EQ("", LHTTP->GetResponse()->GetRawHeaders()->Values("Via"));
  TMemoryStream LBody;
  LHTTP->Get(LNginx.HttpsUrl("/chunked/lines.txt"), &LBody);
  std::string LWhy;
  EXPECT_TRUE(IsLinesFile(LBody.DataString(), LWhy)) << LWhy;
  // The name checked is the origin's, not the proxy's.
  EXPECT_EQ("Certificate verification failed for localhost: hostname mismatch",
            ErrorOf([&] { LHTTP->Get(LNginx.HttpsUrl("/hello.txt", "localhost", ciWrongHost)); }));
  EXPECT_FALSE(LHTTP->Connected());
  // The proxy's own log confirms that the tunnel was asked for by host name and with the origin's
  // TLS port.
  EXPECT_TRUE(Contains(LProxy.ReadLog(), "CONNECT localhost:" + std::to_string(LNginx.TLSPort())))
      << LProxy.ReadLog();
}

TEST(DanteHttps, Socks5CarriesTlsAndTheHostNameGoesToTheProxy) {
  const TNginxTLSPeer& LNginx = Nginx();
  const TDantePeer& LDante = Dante();
  // The handler is given only a plain pointer to this object, which stays the test's. It is
  // declared before the client so that it is destroyed after the client and its handler.
  TOwnedPtr<TIdSocksInfo> LSocks = UseProxy(LDante.Port());
  THTTPPtr LHTTP = NewClient();
  TIdSSLIOHandlerSocketOpenSSL* LTLS = AttachTLS(LHTTP.get());
  LTLS->SetTransparentProxy(LSocks.get());
  // Collects each name the client looks up itself; it must stay empty. front() in the message
  // below is evaluated only when that check fails, so it is not called on an empty vector.
  std::vector<std::string> LResolved;
  LTLS->OnStatus = [&](TObject*, TIdStatus AStatus, const std::string& AText) {
    if (AStatus == hsResolving) LResolved.push_back(AText);
  };

  EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.HttpsUrl("/hello.txt")));
  EXPECT_EQ("localhost", LTLS->GetCheckedHost());
  const std::uint16_t LPort = LocalPort(LHTTP.get());
  TMemoryStream LBody;
  LHTTP->Get(LNginx.HttpsUrl("/lines.txt"), &LBody);
  std::string LWhy;
  EXPECT_TRUE(IsLinesFile(LBody.DataString(), LWhy)) << LWhy;
  // Through a proxy the local port is that of the connection to dante, so an equal port shows that
  // both replies came through one SOCKS connection.
  EXPECT_EQ(LPort, LocalPort(LHTTP.get()));
  TDiscardStream LSink;
  LHTTP->Get(LNginx.HttpsUrl("/close/large.bin"), &LSink);
  EXPECT_EQ(static_cast<std::int64_t>(LNginx.LargeSize()), LSink.GetSize());
  EXPECT_EQ("Certificate verification failed for localhost: hostname mismatch",
            ErrorOf([&] { LHTTP->Get(LNginx.HttpsUrl("/hello.txt", "localhost", ciWrongHost)); }));
  // The name was not looked up here: it went to dante, which connected to
  // the address it stands for.
  EXPECT_TRUE(LResolved.empty()) << LResolved.front();
  EXPECT_TRUE(Contains(LDante.ReadLog(), "-> 127.0.0.1.")) << LDante.ReadLog();
  // The log writes address and port joined by a dot. The line feed ends the match, so that port
  // 4433 would not be found in 44331.
  EXPECT_TRUE(Contains(LDante.ReadLog(), " 127.0.0.1." + std::to_string(LNginx.TLSPort()) + "\n"))
      << LDante.ReadLog();
}
