#include "ExitCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "AppResourceStrings.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdHTTP.h"
#include "IdIOHandlerStack.h"
#include "IdSSLOpenSSL.h"
#include "IdSocketHandle.h"
#include "IdSocks.h"
#include "IdStack.h"
#include "JSON.h"
#include "JSONParser.h"
#include "Settings.h"
#include "TorDiscovery.h"
#include "TorLogin.h"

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

// Errors of a connect that nothing took, as opposed to a connection that
// broke later.
bool IsConnectFailure(int AError) {
  return AError == ECONNREFUSED || AError == ENETUNREACH || AError == EHOSTUNREACH ||
         AError == EADDRNOTAVAIL || AError == ETIMEDOUT;
}

std::string MessageOf(const std::exception& AError) {
  const auto* LOwn = dynamic_cast<const Exception*>(&AError);
  return LOwn ? LOwn->Message() : std::string(AError.what());
}

// The service's settings, each checked before anything is sent.
struct TServiceSettings {
  std::string Scheme;
  std::string CAFile;
  std::string Host;
  std::string Token;
};

TServiceSettings ReadServiceSettings() {
  TServiceSettings LSettings;
  LSettings.Scheme = CheckedGeoServiceScheme();
  if (LSettings.Scheme == "https") LSettings.CAFile = CheckedGeoServiceCAFile();
  LSettings.Host = CheckedGeoServiceHost();
  LSettings.Token = CheckedGeoServiceToken();
  return LSettings;
}

// AText with each byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD, as the library's UTF-8 decoder does. Decoding from
// UTF-8 into UTF-8 passes the bytes unchanged, so it is done here.
std::string WellFormedText(const std::string& AText) {
  static const char KReplacement[] = "\xEF\xBF\xBD";
  std::string LResult;
  LResult.reserve(AText.size());
  const auto* LBytes = reinterpret_cast<const std::uint8_t*>(AText.data());
  size_t i = 0;
  while (i < AText.size()) {
    if (LBytes[i] < 0x80) {
      LResult += AText[i++];
      continue;
    }
    char32_t LCode;
    const int LLength = WellFormedUTF8(LBytes + i, AText.size() - i, LCode);
    if (LLength == 0) {
      LResult += KReplacement;
      ++i;
    } else {
      LResult.append(AText, i, static_cast<size_t>(LLength));
      i += static_cast<size_t>(LLength);
    }
  }
  return LResult;
}

// The answer's body as UTF-8 text, decoded by the charset it names. JSON
// without one is UTF-8 (RFC 8259), which is also what a service that names
// none sends in practice. A byte that is not valid in the charset becomes
// U+FFFD.
std::string AnswerText(TIdHTTP& AHTTP, TMemoryStream& ABody) {
  std::string LCharset = AHTTP.GetResponse()->GetCharSet();
  if (LCharset.empty()) LCharset = "utf-8";
  ABody.SetPosition(0);
  return WellFormedText(ReadStringAsCharset(&ABody, LCharset, IdTextEncoding_UTF8()));
}

// An error status's message, with what to do where the status tells.
std::string StatusFailure(const EIdHTTPProtocolException& AError) {
  switch (AError.GetErrorCode()) {
    case 401:
    case 403:
      return FormatArgs(RSLocationStatusCheckToken, AError.Message());
    case 429:
      return FormatArgs(RSLocationStatusRateLimited, AError.Message());
    default:
      return AError.Message();
  }
}

// The failure of an answer that is not JSON: what came instead, when the
// answer names a type that is not JSON's, else the JSON reader's message.
std::string NotJsonFailure(const std::string& AContentType, const std::string& AReaderMessage) {
  // The media type alone, in lower case, of the characters a type may hold:
  // the text comes from the service.
  std::string LType = IdLowerCase(AContentType.substr(0, AContentType.find(';')));
  LType.erase(0, LType.find_first_not_of(" \t"));
  LType.erase(std::min(LType.size(), LType.find_last_not_of(" \t") + 1));
  const bool LPlain =
      !LType.empty() && LType.size() <= 64 &&
      LType.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789!#$&-^_.+/") == std::string::npos;
  const bool LJson =
      LType == "application/json" || (LType.size() > 5 && LType.compare(LType.size() - 5, 5, "+json") == 0);
  if (!LPlain || LJson) return AReaderMessage;
  if (LType == "text/html" || LType == "application/xhtml+xml")
    return FormatArgs(RSLocationAnswerWebPage, LType);
  return FormatArgs(RSLocationAnswerNotJson, LType);
}

// One GET through the SOCKS port; raises on any failure. VLocalAddress gets
// the local "address:port" of the connection to the SOCKS port once it is
// up, which Tor names as the stream's source.
TLocationAnswer RequestLocation(const TServiceSettings& ASettings, const std::string& ASocksHost,
                                std::uint16_t ASocksPort, std::uint16_t AServicePort, int AReadTimeout,
                                std::string& VLocalAddress) {
  // Declared in the reverse of the freeing order, so that leaving the scope
  // frees the HTTP client (closing the connection), then the handler (with
  // its private copy of the proxy settings and its socket), then the proxy
  // settings; filled in the order of creation.
  TOwnedPtr<TIdSocksInfo> LSocksInfo;
  TOwnedPtr<TIdIOHandlerStack> LIOHandler;
  TOwnedPtr<TIdHTTP> LHTTP;
  const bool LHttps = ASettings.Scheme == "https";

  LHTTP.reset(TComponent::Create<TIdHTTP>());
  LSocksInfo.reset(TComponent::Create<TIdSocksInfo>());
  if (LHttps) {
    // The client starts TLS over the SOCKS tunnel and has the handler check
    // the certificate against GeoServiceHost, the URL's host.
    auto* LTLS = TComponent::Create<TIdSSLIOHandlerSocketOpenSSL>();
    LIOHandler.reset(LTLS);
    LTLS->SetCAFile(ASettings.CAFile);
  } else {
    LIOHandler.reset(TComponent::Create<TIdIOHandlerStack>());
  }

  LSocksInfo->SetHost(ASocksHost);
  LSocksInfo->SetPort(ASocksPort);
  LSocksInfo->SetVersion(svSocks5);
  if (ASocksHost.find(':') != std::string::npos) {
    // Tor's SOCKS port at an IPv6 address: the socket must be of that
    // family too, but the client sets the handler's family from the URL's
    // host before every connect; this hook runs after that, just before the
    // socket is made.
    LSocksInfo->SetIPVersion(Id_IPv6);
    LHTTP->SetOnBeforeBind([](TObject* ASender) {
      if (auto* LSocket = dynamic_cast<TIdIOHandlerSocket*>(ASender)) LSocket->SetIPVersion(Id_IPv6);
    });
  }
  // The handler copies the settings now into a proxy of its own, since this
  // one has no owner: they must be complete before this line.
  LIOHandler->SetTransparentProxy(LSocksInfo.get());
  LHTTP->SetIOHandler(LIOHandler.get());
  LHTTP->GetRequest()->SetUserAgent(KLocationUserAgent);
  // A service that tells browsers from programs sends its web page to a
  // browser's User-Agent unless JSON is asked for.
  LHTTP->GetRequest()->SetAccept(KLocationAccept);
  // Set through the client, which hands it to the handler again on connect.
  LHTTP->SetReadTimeout(AReadTimeout);
  LHTTP->OnConnected = [&VLocalAddress](TObject* ASender) { VLocalAddress = LocalAddressOf(ASender); };

  const std::uint16_t LPort =
      AServicePort != KGeoServicePort ? AServicePort : (LHttps ? KGeoServiceHttpsPort : KGeoServiceHttpPort);
  // The body's bytes, decoded below by its charset. The host name goes to
  // the proxy as a name, so that Tor resolves it.
  TMemoryStream LBody;
  try {
    LHTTP->Get(detail::LocationRequestURL(ASettings.Scheme, ASettings.Host, LPort, ASettings.Token), &LBody);
  } catch (const EIdHTTPProtocolException& E) {
    throw Exception(StatusFailure(E));
  }
  TOwnedPtr<TJSONData> LData;
  try {
    LData = GetJSON(AnswerText(*LHTTP, LBody), /*AUseUTF8=*/true);
  } catch (const Exception& E) {
    throw Exception(NotJsonFailure(LHTTP->GetResponse()->GetContentType(), E.Message()));
  }
  const TJSONObject& LObject = AsAnswerObject(LData.get());
  return {LObject.Get("city", ""), LObject.Get("country", ""), LObject.Get("ip", "")};
}

// Runs ACall, turning any failure into AOutcome's Failure; true when it
// returned.
template <class F>
bool RecordingFailure(TCheckOutcome& AOutcome, F ACall) {
  try {
    ACall();
    return true;
  } catch (const std::exception& E) {
    AOutcome.Failure = RSLocationFailed + MessageOf(E);
  } catch (...) {
    AOutcome.Failure = std::string(RSLocationFailed) + RSLocationUnknownFailure;
  }
  return false;
}

std::string TorCountryText(const TTorExitView& AView) {
  if (AView.Country.empty()) return RSCliTorNoGeoIP;
  if (AView.Country == "??") return RSCliTorCountryUnknown;
  return FormatArgs(RSCliTorCountry, IdUpperCase(AView.Country));
}

const std::string& NicknameOf(const TTorExitView& AView) {
  static const std::string KNone = RSTorNoNickname;
  return AView.Relay.Nickname.empty() ? KNone : AView.Relay.Nickname;
}

}  // namespace

std::optional<std::string> CountryCode(const std::string& AText) {
  if (AText.size() != 2) return std::nullopt;
  std::string LCode = IdUpperCase(AText);
  if (!std::all_of(LCode.begin(), LCode.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return std::nullopt;
  return LCode == "UK" ? std::string("GB") : LCode;
}

TCountryMatch CompareCountries(const std::string& AServiceCountry, const std::string& ATorCountry) {
  const std::optional<std::string> LService = CountryCode(AServiceCountry), LTor = CountryCode(ATorCountry);
  if (!LService || !LTor) return TCountryMatch::cmNotComparable;
  return *LService == *LTor ? TCountryMatch::cmSame : TCountryMatch::cmDiffer;
}

std::string TCheckOutcome::Message() const {
  if (Failure) return *Failure;
  return RSLocationPrefix + Answer.City + RSLocationSeparator + Answer.Country;
}

std::string detail::LocationRequestURL(const std::string& AScheme, const std::string& AHost,
                                       std::uint16_t APort, const std::string& AToken) {
  const bool LHttps = AScheme == "https";
  std::string LURL = AScheme + "://" + AHost;
  if (APort != (LHttps ? KGeoServiceHttpsPort : KGeoServiceHttpPort)) LURL += ":" + std::to_string(APort);
  return LURL + (LHttps ? "/?token=" : "?token=") + AToken;
}

TCheckOutcome detail::CheckExitLocationAt(const std::string& ASocksHost, std::uint16_t ASocksPort,
                                          std::uint16_t AServicePort, int AReadTimeout) {
  TCheckOutcome LOutcome;
  RecordingFailure(LOutcome, [&] {
    std::string LLocalAddress;
    LOutcome.Answer = RequestLocation(ReadServiceSettings(), ASocksHost, ASocksPort, AServicePort,
                                      AReadTimeout, LLocalAddress);
  });
  return LOutcome;
}

TCheckOutcome CheckExit(const TCheckTargets& ATargets) {
  TCheckOutcome LOutcome;
  // Read when the check runs; a bad value is a failure, and nothing is sent
  // anywhere before all of them have been checked.
  TServiceSettings LService;
  if (!RecordingFailure(LOutcome, [&] {
        if (TorSocksAddressIsSet()) TorSocksAddress();
        LService = ReadServiceSettings();
      }))
    return LOutcome;

  TTorDiscovery LDiscovery(ATargets.Candidates);
  std::unique_ptr<TTorController> LTor;
  // A failure of Tor's part leaves its view unknown and records why.
  auto LTorFailed = [&](TTorViewGap AGap, const std::string& AMessage) {
    LTor.reset();
    LOutcome.Tor.reset();
    LOutcome.TorGap = AGap;
    LOutcome.TorError = AMessage;
  };
  TTorViewGap LStep = TTorViewGap::tgSetting;
  try {
    const std::string LPassword = ControlPassword();
    LTor = LDiscovery.ConnectControl();
    LStep = TTorViewGap::tgLogin;
    LTor->Authenticate(LPassword);
  } catch (const ESettingsError& E) {
    LTorFailed(TTorViewGap::tgSetting, E.Message());
  } catch (const std::exception& E) {
    LTorFailed(LStep == TTorViewGap::tgSetting ? TTorViewGap::tgConnect : LStep, MessageOf(E));
  } catch (...) {
    LTorFailed(LStep, RSLocationUnknownFailure);
  }
  LOutcome.FoundControl = LDiscovery.FoundControl();

  // Tor's own word on why its SOCKS road led nowhere.
  auto LAddBootstrapNote = [&]() {
    if (!LTor || !LOutcome.Failure) return;
    try {
      const std::optional<detail::TTorBootstrap> LPhase =
          detail::ParseBootstrapPhase(LTor->GetInfo("status/bootstrap-phase"));
      if (LPhase && LPhase->Progress < 100)
        *LOutcome.Failure += " " + FormatArgs(RSTorNotBootstrapped, LPhase->Progress, LPhase->Summary);
    } catch (const std::exception&) {
    }
  };

  TTorAddress LSocks;
  if (!RecordingFailure(LOutcome, [&] { LSocks = LDiscovery.SocksAddress(LTor.get()); })) {
    LAddBootstrapNote();
    return LOutcome;
  }
  LOutcome.FoundSocks = LDiscovery.FoundSocks();
  if (LTor) {
    try {
      LTor->SetEvents({"STREAM"});
    } catch (const std::exception& E) {
      LTorFailed(TTorViewGap::tgLookup, MessageOf(E));
    }
  }

  std::string LLocalAddress;
  const bool LAnswered = RecordingFailure(LOutcome, [&] {
    try {
      LOutcome.Answer = RequestLocation(LService, LSocks.Host, LSocks.Port, ATargets.ServicePort,
                                        ATargets.ReadTimeout, LLocalAddress);
    } catch (const EIdSocketError& E) {
      // Nothing took the connection to the SOCKS port: say where, and what
      // to do.
      if (!LLocalAddress.empty() || !IsConnectFailure(E.GetLastError())) throw;
      throw Exception(TorSocksConnectFailure(LSocks, std::strerror(E.GetLastError())));
    }
  });
  if (!LAnswered && LLocalAddress.empty()) {
    // The stream never reached Tor, so there is no exit to look up; Tor may
    // know why. Why its control port could not be used stays, as that is
    // what to mend first.
    LAddBootstrapNote();
    return LOutcome;
  }
  // The stream reached Tor: its exit is known to Tor whatever the service
  // answered.
  if (LTor) {
    try {
      LOutcome.Tor = LookUpExit(*LTor, WaitForStreamCircuit(*LTor, LLocalAddress, ATargets.StreamEventWait));
      if (LAnswered) LOutcome.Match = CompareCountries(LOutcome.Answer.Country, LOutcome.Tor->Country);
    } catch (const std::exception& E) {
      LTorFailed(TTorViewGap::tgLookup, MessageOf(E));
    } catch (...) {
      LTorFailed(TTorViewGap::tgLookup, RSLocationUnknownFailure);
    }
  }
  return LOutcome;
}

std::string TorViewText(const TTorExitView& AView) {
  return FormatArgs(RSCliTorView, NicknameOf(AView), AView.Relay.Fingerprint, AView.Address,
                    TorCountryText(AView));
}

std::string TorPanelText(const TCheckOutcome& AOutcome) {
  if (!AOutcome.Succeeded()) return std::string();
  if (!AOutcome.Tor) {
    switch (AOutcome.TorGap) {
      case TTorViewGap::tgSetting:
        return RSTorPanelBadSetting;
      case TTorViewGap::tgConnect:
        return RSTorPanelNoControlPort;
      case TTorViewGap::tgLogin:
        return RSTorPanelLoginFailed;
      case TTorViewGap::tgLookup:
      case TTorViewGap::tgNone:
        break;
    }
    return RSTorPanelExitNotFound;
  }
  const TTorExitView& LView = *AOutcome.Tor;
  const std::optional<std::string> LCountry = CountryCode(LView.Country);
  if (!LCountry) return FormatArgs(RSTorPanelNoCountry, NicknameOf(LView), LView.Address);
  return FormatArgs(RSTorPanel, NicknameOf(LView), LView.Address, *LCountry);
}

std::optional<std::string> CountriesDifferWarning(const TCheckOutcome& AOutcome) {
  if (!AOutcome.Tor || AOutcome.Match != TCountryMatch::cmDiffer) return std::nullopt;
  return FormatArgs(RSCountriesDiffer, AOutcome.Tor->Address, IdUpperCase(AOutcome.Tor->Country),
                    AOutcome.Answer.Country);
}

std::string ResultBoxText(const TCheckOutcome& AOutcome) {
  const std::optional<std::string> LWarning = CountriesDifferWarning(AOutcome);
  return LWarning ? AOutcome.Message() + "\n\n" + *LWarning : AOutcome.Message();
}
