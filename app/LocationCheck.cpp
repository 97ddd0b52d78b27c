#include "LocationCheck.h"

#include <exception>
#include <string>

#include "AppResourceStrings.h"
#include "IdHTTP.h"
#include "IdIOHandlerStack.h"
#include "IdSSLOpenSSL.h"
#include "IdSocketHandle.h"
#include "IdSocks.h"
#include "JSON.h"
#include "JSONParser.h"
#include "Settings.h"

namespace {

const char* KindName(TJSONType AType) {
  switch (AType) {
    case jtNull:
      return RSJSONKindNull;
    case jtBoolean:
      return RSJSONKindBoolean;
    case jtNumber:
      return RSJSONKindNumber;
    case jtString:
      return RSJSONKindString;
    case jtArray:
      return RSJSONKindArray;
    case jtObject:
      break;
  }
  return "";
}

// The answer's top value as the object it must be. Reading members of
// anything else would show an empty location as though it were one.
const TJSONObject& AsAnswerObject(const TJSONData* AData) {
  if (!AData) throw Exception(RSLocationAnswerEmpty);
  if (AData->JSONType() != jtObject)
    throw Exception(FormatArgs(RSLocationAnswerNotObject, KindName(AData->JSONType())));
  return static_cast<const TJSONObject&>(*AData);
}

// The local end of the connection that AClient has just opened, as
// "address:port" ("[address]:port" for IPv6); empty when it has no socket.
std::string LocalAddressOf(TObject* AClient) {
  auto* LClient = dynamic_cast<TIdTCPClientCustom*>(AClient);
  auto* LSocket = LClient ? dynamic_cast<TIdIOHandlerSocket*>(LClient->GetIOHandler()) : nullptr;
  if (!LSocket || !LSocket->GetBinding()) return std::string();
  const std::string& LIP = LSocket->GetBinding()->GetIP();
  const std::string LPort = std::to_string(LSocket->GetBinding()->GetPort());
  return LIP.find(':') == std::string::npos ? LIP + ":" + LPort : "[" + LIP + "]:" + LPort;
}

std::string LocationText(const std::string& ACity, const std::string& ACountry) {
  return RSLocationPrefix + ACity + RSLocationSeparator + ACountry;
}

}  // namespace

std::string detail::LocationRequestURL(const std::string& AScheme, const std::string& AHost,
                                       std::uint16_t APort, const std::string& AToken) {
  const bool LHttps = AScheme == "https";
  std::string LURL = AScheme + "://" + AHost;
  if (APort != (LHttps ? KGeoServiceHttpsPort : KGeoServiceHttpPort)) LURL += ":" + std::to_string(APort);
  return LURL + (LHttps ? "/?token=" : "?token=") + AToken;
}

void detail::CheckExitLocationAt(const std::string& ASocksHost, std::uint16_t ASocksPort,
                                 std::uint16_t AServicePort, int AReadTimeout, ILocationCheckView& AView) {
  // Declared in the reverse of the freeing order, so that leaving the scope
  // frees the HTTP client (closing the connection), then the handler (with
  // its private copy of the proxy settings and its socket), then the proxy
  // settings, after any failure has been shown; filled in the order of
  // creation.
  TOwnedPtr<TIdSocksInfo> LSocksInfo;
  TOwnedPtr<TIdIOHandlerStack> LIOHandler;
  TOwnedPtr<TIdHTTP> LHTTP;
  // Everything is inside: no failure may leave the command.
  try {
    // The scheme decides the handler's kind; nothing is sent before every
    // setting has been checked.
    const std::string LScheme = CheckedGeoServiceScheme();
    const bool LHttps = LScheme == "https";
    const std::string LCAFile = LHttps ? CheckedGeoServiceCAFile() : std::string();

    LHTTP.reset(TComponent::Create<TIdHTTP>());
    LSocksInfo.reset(TComponent::Create<TIdSocksInfo>());
    if (LHttps) {
      // The client starts TLS over the SOCKS tunnel and has the handler
      // check the certificate against GeoServiceHost, the URL's host.
      auto* LTLS = TComponent::Create<TIdSSLIOHandlerSocketOpenSSL>();
      LIOHandler.reset(LTLS);
      LTLS->SetCAFile(LCAFile);
    } else {
      LIOHandler.reset(TComponent::Create<TIdIOHandlerStack>());
    }

    LSocksInfo->SetHost(ASocksHost);
    LSocksInfo->SetPort(ASocksPort);
    LSocksInfo->SetVersion(svSocks5);
    // The handler copies the settings now into a proxy of its own, since
    // this one has no owner: they must be complete before this line.
    LIOHandler->SetTransparentProxy(LSocksInfo.get());
    LHTTP->SetIOHandler(LIOHandler.get());
    LHTTP->GetRequest()->SetUserAgent(KLocationUserAgent);
    // Set through the client, which hands it to the handler again on
    // connect.
    LHTTP->SetReadTimeout(AReadTimeout);
    LHTTP->OnConnected = [&AView](TObject* ASender) { AView.SocksConnected(LocalAddressOf(ASender)); };

    // Both values go into the URL; a bad one is refused before anything is
    // sent.
    const std::string LHost = CheckedGeoServiceHost();
    const std::string LToken = CheckedGeoServiceToken();
    const std::uint16_t LPort = AServicePort != KGeoServicePort
                                    ? AServicePort
                                    : (LHttps ? KGeoServiceHttpsPort : KGeoServiceHttpPort);
    // No destination encoding: the body comes back in the default one,
    // ASCII, with "?" for every UTF-16 code unit outside it. The host name
    // goes to the proxy as a name, so that Tor resolves it.
    const std::string LAnswer = LHTTP->Get(LocationRequestURL(LScheme, LHost, LPort, LToken));
    // Handed over as UTF-8, which ASCII text already is byte for byte. The
    // document is freed on every way out of this block, before a failure
    // is shown.
    const TOwnedPtr<TJSONData> LData = GetJSON(LAnswer, /*AUseUTF8=*/true);
    const TJSONObject& LObject = AsAnswerObject(LData.get());
    {
      const std::string LCity = LObject.Get("city", "");
      const std::string LCountry = LObject.Get("country", "");
      AView.AnswerRead({LCity, LCountry, LObject.Get("ip", "")});
      AView.ShowMessage(LocationText(LCity, LCountry));
    }
    const std::string LCity = LObject.Get("city", "");
    const std::string LCountry = LObject.Get("country", "");
    AView.ShowLocation(LocationText(LCity, LCountry));
  } catch (const std::exception& E) {
    AView.ShowMessage(RSLocationFailed + std::string(E.what()));
  } catch (...) {
    AView.ShowMessage(std::string(RSLocationFailed) + RSLocationUnknownFailure);
  }
}

void CheckExitLocation(ILocationCheckView& AView) {
  // Read when the command runs, as the other settings are; a bad address is
  // shown like any other failure, and nothing connects.
  TTorAddress LSocks;
  try {
    LSocks = TorSocksAddress();
  } catch (const std::exception& E) {
    AView.ShowMessage(RSLocationFailed + std::string(E.what()));
    return;
  }
  detail::CheckExitLocationAt(LSocks.Host, LSocks.Port, detail::KGeoServicePort, detail::KLocationReadTimeout,
                              AView);
}
