// The check over https on a road of real servers: dante (SOCKS 5, the
// service's name sent to it) to nginx with certificates from a test CA
// made for the run, which passes the requests to the geolocation stand-in.
// A good certificate gives the stand-in's answers; every refused one fails
// the check with its reason, and the stand-in never sees the request, so
// the token did not leave over a connection that was not verified.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ExitCheck.h"
#include "IdStack.h"
#include "LocationCheckSupport.h"
#include "Peers.h"
#include "TLSFrontPeer.h"
#include "TestCA.h"

namespace {

using peers::TDanteMode;
using peers::TDantePeer;
using peers::TGeoServicePeer;
using peers::TTLSFrontPeer;
using testsupport::Failed;
using testsupport::Shown;
using testsupport::TGeoSettingsScope;
using testsupport::TRecordingView;
using G = TGeoServicePeer;

// dante resolves it from the hosts file to 127.0.0.1; the certificates
// name it.
const char KServiceName[] = "localhost";
constexpr int KReadTimeout = 10000;

const testca::TTestCA& CA() {
  static const testca::TTestCA LCA;
  return LCA;
}
// An authority of its own, which signed none of the servers.
const testca::TTestCA& OtherCA() {
  static const testca::TTestCA LCA;
  return LCA;
}

// The HTTPS ports of the front, in this order.
enum TCertIndex { ciGood = 0, ciWrongHost, ciExpired, ciSelfSigned, ciUnknownIssuer };

TDantePeer& Dante() {
  return static_cast<TDantePeer&>(peers::SharedDaemon("dante", []() -> std::unique_ptr<peers::TPeerDaemon> {
    return std::make_unique<TDantePeer>(TDanteMode::Socks4And5NoAuth);
  }));
}
TGeoServicePeer& GeoService() {
  return peers::SharedDaemon<TGeoServicePeer>("geo");
}
TTLSFrontPeer& Front() {
  return static_cast<
      TTLSFrontPeer&>(peers::SharedDaemon("geo-tls", []() -> std::unique_ptr<peers::TPeerDaemon> {
    TTLSFrontPeer::TOptions LOptions;
    LOptions.Upstream = GeoService().Port();
    LOptions.Certs = {CA().Good(), CA().WrongHost(), CA().Expired(), CA().SelfSigned(), CA().UnknownIssuer()};
    return std::make_unique<TTLSFrontPeer>(LOptions);
  }));
}

std::vector<std::string> LogLines(const TGeoServicePeer& AService) {
  std::ifstream LLog(AService.LogFile());
  std::vector<std::string> LLines;
  for (std::string LLine; std::getline(LLog, LLine);)
    if (!LLine.empty()) LLines.push_back(LLine);
  return LLines;
}

bool EndsWith(const std::string& AText, const std::string& AEnd) {
  return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
}

std::vector<std::string> Check(std::uint16_t AServicePort) {
  TRecordingView LView;
  LView.Record(detail::CheckExitLocationAt("127.0.0.1", Dante().Port(), AServicePort, KReadTimeout));
  return LView.Calls;
}

}  // namespace

// The answers of the stand-in arrive over TLS as over plain http; the name
// goes to dante, not to this machine's resolver.
TEST(LocationCheckHttpsPeers, TheStandInsAnswersThroughDanteAndNginx) {
  TGeoServicePeer& LService = GeoService();
  TTLSFrontPeer& LFront = Front();
  TGeoSettingsScope LSettings;
  LSettings.SetScheme("https");
  LSettings.SetCAFile(CA().CAFile());
  struct TCase {
    const char* Token;
    const char* Behaviour;
    std::vector<std::string> Expected;
  };
  const TCase LCases[] = {
      {G::TokenCityAndCountry, "city-country", Shown("Location: Berlin, DE")},
      {G::TokenNonAscii, "non-ascii", Shown("Location: M\xC3\xBCnchen, DE")},
      {G::TokenNoCity, "no-city", Shown("Location: , DE")},
      {G::TokenNotFound, "not-found", Failed("HTTP/1.1 404 Not Found")},
      {G::TokenHtml, "html",
       Failed("the service answered a web page (text/html), not the JSON object with \"city\" and "
              "\"country\" that was asked for.")},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Behaviour);
    LSettings.SetHost(KServiceName);
    LSettings.SetToken(LCase.Token);
    const std::uint64_t LLookups = TIdStack::HostByNameCount();
    EXPECT_EQ(LCase.Expected, Check(LFront.TLSPort(ciGood)));
    EXPECT_EQ(LLookups, TIdStack::HostByNameCount());
    const std::vector<std::string> LLines = LogLines(LService);
    ASSERT_FALSE(LLines.empty());
    EXPECT_TRUE(
        EndsWith(LLines.back(), std::string(LCase.Behaviour) + " GET /?token=" + LCase.Token + " HTTP/1.1"))
        << LLines.back();
  }
  // dante connected to nginx's HTTPS port for the name it was given.
  EXPECT_NE(std::string::npos,
            Dante().ReadLog().find(" 127.0.0.1." + std::to_string(LFront.TLSPort(ciGood)) + "\n"))
      << Dante().ReadLog();
}

// Every refused certificate is a failure of the check with the reason, and
// the request never reached the service.
TEST(LocationCheckHttpsPeers, ARefusedCertificateFailsTheCheckWithItsReason) {
  TGeoServicePeer& LService = GeoService();
  TTLSFrontPeer& LFront = Front();
  TGeoSettingsScope LSettings;
  LSettings.Set(KServiceName, G::TokenCityAndCountry);
  LSettings.SetScheme("https");
  const std::string LRefused = "Certificate verification failed for localhost: ";
  struct TCase {
    const char* What;
    TCertIndex Port;
    std::string CAFile;  // "" : the system's store
    std::string Reason;
  };
  const TCase LCases[] = {
      {"another host's certificate", ciWrongHost, CA().CAFile(), "hostname mismatch"},
      {"an expired certificate", ciExpired, CA().CAFile(), "certificate has expired"},
      {"a self-signed certificate", ciSelfSigned, CA().CAFile(), "self-signed certificate"},
      {"a certificate of an unknown authority", ciUnknownIssuer, CA().CAFile(),
       "unable to get local issuer certificate"},
      {"the wrong CA file", ciGood, OtherCA().CAFile(), "unable to get local issuer certificate"},
      {"the system's store, which lacks the test CA", ciGood, "", "unable to get local issuer certificate"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.What);
    LSettings.SetCAFile(LCase.CAFile);
    const size_t LRequests = LogLines(LService).size();
    EXPECT_EQ(Failed(LRefused + LCase.Reason), Check(LFront.TLSPort(LCase.Port)));
    EXPECT_EQ(LRequests, LogLines(LService).size());
  }
  // The same server with the right authority: the check goes through.
  LSettings.SetCAFile(CA().CAFile());
  EXPECT_EQ(Shown("Location: Berlin, DE"), Check(LFront.TLSPort(ciGood)));
}

// The same settings with http reach the stand-in directly, as they always
// did: https is an opt-in.
TEST(LocationCheckHttpsPeers, HttpStaysTheDefault) {
  TGeoServicePeer& LService = GeoService();
  TGeoSettingsScope LSettings;
  LSettings.Set(KServiceName, G::TokenCityAndCountry);
  LSettings.SetCAFile(OtherCA().CAFile());
  EXPECT_EQ(Shown("Location: Berlin, DE"), Check(LService.Port()));
  LSettings.SetScheme("HTTP");
  EXPECT_EQ(Shown("Location: Berlin, DE"), Check(LService.Port()));
  // Plain http to the HTTPS port is answered by nginx with an error page.
  LSettings.SetScheme("http");
  EXPECT_EQ(Failed("HTTP/1.1 400 Bad Request"), Check(Front().TLSPort(ciGood)));
}
