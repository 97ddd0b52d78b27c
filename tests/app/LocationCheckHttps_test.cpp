// The location check over https, through a scripted SOCKS 5 proxy in front
// of an in-test TLS server with certificates from a test CA: the request
// URL per scheme and port, the bytes that go to the proxy (the host name
// and port 443), the server name sent and checked, refused certificates as
// failures of the check with their reason, and the scheme and CA-file
// settings refused before anything is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ExitCheck.h"
#include "LocationCheckSupport.h"
#include "LoopbackServer.h"
#include "TLSTestServer.h"
#include "TestCA.h"
#include "TunnelProxy.h"

namespace {

using testsupport::Failed;
using testsupport::Shown;
using testsupport::TGeoSettingsScope;
using testsupport::TRecordingView;

const testca::TTestCA& CA() {
  static const testca::TTestCA LCA;
  return LCA;
}

// A second authority, for a CA file whose path comes to name another one.
const testca::TTestCA& OtherCA() {
  static const testca::TTestCA LCA;
  return LCA;
}

const std::string KToken = "0123456789abcd";

// The system store as OpenSSL finds it, for a scope: SSL_CERT_FILE and
// SSL_CERT_DIR as given (null: unset), put back afterwards.
class TSystemStoreScope {
 public:
  TSystemStoreScope(const char* AFile, const char* ADir) {
    for (const char* LName : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* LOld = std::getenv(LName);
      FSaved.emplace_back(LName, LOld ? std::optional<std::string>(LOld) : std::nullopt);
    }
    Put("SSL_CERT_FILE", AFile);
    Put("SSL_CERT_DIR", ADir);
  }
  ~TSystemStoreScope() {
    for (const auto& [LName, LValue] : FSaved) Put(LName.c_str(), LValue ? LValue->c_str() : nullptr);
  }
  TSystemStoreScope(const TSystemStoreScope&) = delete;
  TSystemStoreScope& operator=(const TSystemStoreScope&) = delete;

 private:
  static void Put(const char* AName, const char* AValue) {
    if (AValue)
      setenv(AName, AValue, 1);
    else
      unsetenv(AName);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

}  // namespace

TEST(LocationCheckHttps, TheURLForEachSchemeAndPort) {
  struct TCase {
    const char* Scheme;
    std::uint16_t Port;
    const char* URL;
  };
  const TCase LCases[] = {
      {"http", 80, "http://geo.example?token=0123456789abcd"},
      {"http", 8080, "http://geo.example:8080?token=0123456789abcd"},
      {"https", 443, "https://geo.example/?token=0123456789abcd"},
      {"https", 8443, "https://geo.example:8443/?token=0123456789abcd"},
      {"https", 80, "https://geo.example:80/?token=0123456789abcd"},
  };
  for (const TCase& LCase : LCases)
    EXPECT_EQ(LCase.URL, detail::LocationRequestURL(LCase.Scheme, "geo.example", LCase.Port, KToken));
}

// Each certificate through the proxy on the road to the service's port
// 443: the good one gives the location, the others fail the check with
// their reason before the request (and so the token) is sent.
TEST(LocationCheckHttps, TheCertificateDecidesThroughTheSocksProxy) {
  struct TCase {
    const char* What;
    const testca::TCertFiles* Cert;
    bool CAFile;         // the test CA as GeoServiceCAFile; else the system's store
    bool StoreIsTestCA;  // the system's store is the test CA
    std::vector<std::string> Expected;
  };
  const TCase LCases[] = {
      {"good", &CA().Good(), true, false, Shown("Location: Berlin, DE")},
      {"good, the system's store holding the test CA", &CA().Good(), false, true,
       Shown("Location: Berlin, DE")},
      {"good, the system's store", &CA().Good(), false, false,
       Failed("Certificate verification failed for localhost: unable to get local issuer certificate")},
      {"another host's", &CA().WrongHost(), true, false,
       Failed("Certificate verification failed for localhost: hostname mismatch")},
      {"expired", &CA().Expired(), true, false,
       Failed("Certificate verification failed for localhost: certificate has expired")},
      {"self-signed", &CA().SelfSigned(), true, false,
       Failed("Certificate verification failed for localhost: self-signed certificate")},
      {"by an unknown authority", &CA().UnknownIssuer(), true, false,
       Failed("Certificate verification failed for localhost: unable to get local issuer certificate")},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.What);
    TGeoSettingsScope LSettings;
    LSettings.Set("localhost", KToken);
    LSettings.SetScheme("https");
    if (LCase.CAFile) LSettings.SetCAFile(CA().CAFile());
    // The real store, or the test CA's file alone (without the packaged
    // directory) in its place.
    TSystemStoreScope LStore(LCase.StoreIsTestCA ? CA().CAFile().c_str() : nullptr,
                             LCase.StoreIsTestCA ? "/nonexistent" : nullptr);
    std::string LHead;
    std::atomic<bool> LServed{false};
    TTLSTestServer LServer(*LCase.Cert, [&](SSL* S, int, int) {
      LHead = TTLSTestServer::ReadHead(S);
      LServed = true;
      TTLSTestServer::WriteAll(S,
                               "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                               "Content-Length: 32\r\n\r\n{\"city\":\"Berlin\",\"country\":\"DE\"}");
      TTLSTestServer::CloseNotify(S);
    });
    TTunnelProxy LProxy(LServer.Start(), &TTunnelProxy::Socks5Connect, {});
    TRecordingView LView;
    LView.Record(detail::CheckExitLocationAt("127.0.0.1", LProxy.Start(), KGeoServicePort, 5000));
    EXPECT_EQ(LCase.Expected, LView.Calls);
    EXPECT_TRUE(LProxy.Wait()) << LProxy.Error();
    // One method (none), then a CONNECT to the name, port 443.
    EXPECT_EQ(std::string("\x05\x01\x00\x05\x01\x00\x03\x09localhost\x01\xbb", 19), LProxy.Request());
    EXPECT_EQ("localhost", LServer.ServerName());
    const bool LSucceeds = LCase.Expected.size() == 2;
    EXPECT_EQ(LSucceeds, LServed.load());
    if (LSucceeds) {
      EXPECT_TRUE(LServer.Wait()) << LServer.Error();
      EXPECT_EQ(0u, LHead.rfind("GET /?token=0123456789abcd HTTP/1.1\r\nHost: localhost\r\n", 0)) << LHead;
    }
  }
}

// A bad scheme or an unusable CA file ends the check before anything is
// sent; the CA file counts for https only.
TEST(LocationCheckHttps, SchemeAndCAFileAreCheckedBeforeAnythingIsSent) {
  TGeoSettingsScope LSettings;
  LSettings.Set("localhost", KToken);
  const std::string LTail =
      ". Set it to a PEM file of the authorities to trust, or leave it empty for the system's certificate "
      "store.";
  struct TCase {
    const char* Scheme;
    std::string CAFile;
    std::string Message;
  };
  const TCase LCases[] = {
      {"tls", "",
       "GeoServiceScheme from the environment variable EXITWATCH_GEO_SERVICE_SCHEME is neither http nor "
       "https. Set it to https (recommended: the token and the answer are then protected from the Tor exit) "
       "or http."},
      {"https", "/nonexistent/ca.pem",
       "GeoServiceCAFile from the environment variable EXITWATCH_GEO_SERVICE_CA_FILE cannot be used: it "
       "cannot be opened (No such file or directory)" +
           LTail},
      {"https", CA().Good().Key,
       "GeoServiceCAFile from the environment variable EXITWATCH_GEO_SERVICE_CA_FILE cannot be used: it "
       "holds no PEM certificate (-----BEGIN CERTIFICATE-----)" +
           LTail},
  };
  TLoopbackServer LServer;
  const std::uint16_t LPort = LServer.Start();
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Scheme + (" " + LCase.CAFile));
    LSettings.SetScheme(LCase.Scheme);
    LSettings.SetCAFile(LCase.CAFile);
    TRecordingView LView;
    LView.Record(detail::CheckExitLocationAt("127.0.0.1", LPort, KGeoServicePort, 5000));
    EXPECT_EQ(Failed(LCase.Message), LView.Calls);
  }
  EXPECT_EQ(0, LServer.AcceptedCount()) << "something was sent for a refused setting";

  // Over http the CA file is not used, so it is not looked at.
  LSettings.SetScheme("http");
  LSettings.SetCAFile("/nonexistent/ca.pem");
  TLoopbackServer LProxy;
  LProxy.Receive(3)
      .Send(std::string("\x05\x00", 2))
      .Receive(16)
      .Send(std::string("\x05\x01\x00\x01\0\0\0\0\0\0", 10));
  TRecordingView LView;
  LView.Record(detail::CheckExitLocationAt("127.0.0.1", LProxy.Start(), KGeoServicePort, 5000));
  EXPECT_EQ(Failed("General SOCKS server failure."), LView.Calls);
  EXPECT_TRUE(LProxy.Wait()) << LProxy.Error();
  // The name and port 80 went to the proxy.
  EXPECT_EQ(std::string("\x05\x01\x00\x05\x01\x00\x03\x09localhost\x00\x50", 19), LProxy.Received());
}

// GeoServiceCAFile is checked and read on one descriptor, and those bytes
// are what the handshake trusts: a path that names another file by then
// changes nothing. The seam is the SOCKS proxy, which swaps the file
// (rename over the path) after the settings were checked and before the
// client's TLS handshake can begin, since the client waits for the proxy's
// reply.
TEST(LocationCheckHttps, TheCheckedCAFileIsTrustedEvenWhenItsPathNamesAnotherLater) {
  struct TCase {
    const char* What;
    const testca::TTestCA* Checked;      // the authority in the file at the check
    const testca::TTestCA* Replacement;  // the one the path names afterwards
    std::vector<std::string> Expected;
  };
  // The server's certificate is from CA().
  const TCase LCases[] = {
      {"the server's authority checked, another put in its place", &CA(), &OtherCA(),
       Shown("Location: Berlin, DE")},
      {"another authority checked, the server's put in its place", &OtherCA(), &CA(),
       Failed("Certificate verification failed for localhost: unable to get local issuer certificate")},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.What);
    char LTemplate[] = "/tmp/exitwatch-ca-swap-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(LTemplate));
    const std::string LDir = LTemplate;
    const std::string LPath = LDir + "/ca.pem", LReplacement = LDir + "/replacement.pem";
    std::filesystem::copy_file(LCase.Checked->CAFile(), LPath);
    std::filesystem::copy_file(LCase.Replacement->CAFile(), LReplacement);

    TGeoSettingsScope LSettings;
    LSettings.Set("localhost", KToken);
    LSettings.SetScheme("https");
    LSettings.SetCAFile(LPath);
    TTLSTestServer LServer(CA().Good(), [&](SSL* S, int, int) {
      TTLSTestServer::ReadHead(S);
      TTLSTestServer::WriteAll(S,
                               "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                               "Content-Length: 32\r\n\r\n{\"city\":\"Berlin\",\"country\":\"DE\"}");
      TTLSTestServer::CloseNotify(S);
    });
    std::atomic<bool> LSwapped{false};
    TTunnelProxy LProxy(LServer.Start(),
                        [&](int AFd) {
                          const std::string LReply = TTunnelProxy::Socks5Connect(AFd);
                          LSwapped = std::rename(LReplacement.c_str(), LPath.c_str()) == 0;
                          return LReply;
                        },
                        {});
    TRecordingView LView;
    LView.Record(detail::CheckExitLocationAt("127.0.0.1", LProxy.Start(), KGeoServicePort, 5000));
    EXPECT_TRUE(LSwapped.load());
    EXPECT_EQ(LCase.Expected, LView.Calls);
    LProxy.Wait();
    LServer.Wait();
    std::filesystem::remove_all(LDir);
  }
}
