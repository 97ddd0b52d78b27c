#include "ExitCheck.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>

#include "AppResourceStrings.h"
#include "CountryNames.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdHTTP.h"
#include "IdIOHandlerStack.h"
#include "IdSSLOpenSSL.h"
#include "IdSocketHandle.h"
#include "IdSocks.h"
#include "IdTCPClient.h"
#include "JSON.h"
#include "JSONParser.h"
#include "Settings.h"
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
  // Set through the client, which hands it to the handler again on connect.
  LHTTP->SetReadTimeout(AReadTimeout);
  LHTTP->OnConnected = [&VLocalAddress](TObject* ASender) { VLocalAddress = LocalAddressOf(ASender); };

  const std::uint16_t LPort =
      AServicePort != KGeoServicePort ? AServicePort : (LHttps ? KGeoServiceHttpsPort : KGeoServiceHttpPort);
  // The body's bytes, decoded below by its charset. The host name goes to
  // the proxy as a name, so that Tor resolves it.
  TMemoryStream LBody;
  LHTTP->Get(detail::LocationRequestURL(ASettings.Scheme, ASettings.Host, LPort, ASettings.Token), &LBody);
  const TOwnedPtr<TJSONData> LData = GetJSON(AnswerText(*LHTTP, LBody), /*AUseUTF8=*/true);
  const TJSONObject& LObject = AsAnswerObject(LData.get());
  TLocationAnswer LAnswer;
  LAnswer.City = LObject.Get("city", "");
  LAnswer.Country = LObject.Get("country", "");
  LAnswer.Ip = LObject.Get("ip", "");
  return LAnswer;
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

// The control connection, logged in and subscribed to STREAM events before
// anything goes through the SOCKS port, so that Tor's report of our stream
// cannot be missed. VStep tells how far it got.
std::unique_ptr<TTorController> OpenStreamWatch(TTorViewGap& VStep) {
  VStep = TTorViewGap::tgSetting;
  const std::string LPassword = ControlPassword();
  auto LTor = std::make_unique<TTorController>(TorControlAddress());
  VStep = TTorViewGap::tgConnect;
  LTor->Connect();
  VStep = TTorViewGap::tgLogin;
  LTor->Authenticate(LPassword);
  VStep = TTorViewGap::tgLookup;
  LTor->SetEvents({"STREAM"});
  return LTor;
}

// The probe: a SOCKS connection through Tor to AProbe that sends nothing
// and is closed once Tor has answered the request, or after AWait ms. Tor
// attaches the stream to a circuit before it asks the exit to connect, so
// the exit is chosen even when the destination never answers; Tor's reply
// itself does not matter. Returns the connection's local "address:port",
// which Tor names as the stream's source. Raises when Tor's SOCKS port
// cannot be reached.
std::string ProbeExit(const TTorAddress& ASocks, const TTorAddress& AProbe, int AWait) {
  TOwnedPtr<TIdSocksInfo> LSocksInfo(TComponent::Create<TIdSocksInfo>());
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LSocksInfo->SetVersion(svSocks5);
  LClient->SetHost(ASocks.Host);
  LClient->SetPort(ASocks.Port);
  if (ASocks.IPv6) LClient->SetIPVersion(Id_IPv6);
  LClient->SetReadTimeout(AWait);
  LClient->Connect();
  const std::string LLocalAddress = LocalAddressOf(LClient.get());
  try {
    // A host name goes to Tor as a name: it is resolved at the exit, and no
    // DNS query for it leaves this machine.
    LSocksInfo->Connect(LClient->GetIOHandler(), AProbe.Host, AProbe.Port, AProbe.IPv6 ? Id_IPv6 : Id_IPv4);
  } catch (const Exception&) {
    // Refused, or no answer in time: what counts is the circuit, below.
  }
  LClient->Disconnect();
  return LLocalAddress;
}

// The check without a service: the probe's exit from Tor, and where its
// address is from ADatabase (may be null) or Tor's GeoIP data.
TCheckOutcome CheckLocally(const TTorAddress& ASocks, const TTorAddress& AProbe, TGeoDatabase* ADatabase,
                           const TCheckTargets& ATargets) {
  TCheckOutcome LOutcome;
  if (ADatabase) {
    LOutcome.DatabaseName = ADatabase->Name();
    LOutcome.DatabaseDate = ADatabase->BuildDate();
  }
  std::unique_ptr<TTorController> LTor;
  TTorViewGap LStep = TTorViewGap::tgSetting;
  try {
    LTor = OpenStreamWatch(LStep);
  } catch (const std::exception& E) {
    LOutcome.Failure = RSLocationFailed + FormatArgs(RSLocalModeNeedsControlPort, MessageOf(E));
    LOutcome.TorGap = LStep;
    LOutcome.TorError = MessageOf(E);
    return LOutcome;
  }
  RecordingFailure(LOutcome, [&] {
    const std::string LLocalAddress = ProbeExit(ASocks, AProbe, ATargets.ProbeWait);
    LOutcome.Tor = LookUpExit(*LTor, WaitForStreamCircuit(*LTor, LLocalAddress, ATargets.StreamEventWait,
                                                          /*AAttachedSuffices=*/true));
    std::optional<TGeoLocation> LLocation;
    if (ADatabase) LLocation = ADatabase->LookUp(LOutcome.Tor->Address);
    TLocationAnswer& LAnswer = LOutcome.Answer;
    if (LLocation) {
      LOutcome.Source = TLocationSource::lsDatabase;
      LAnswer.City = LLocation->City;
      LOutcome.Region = LLocation->Region;
      LAnswer.Country = IdUpperCase(LLocation->CountryCode);
      LOutcome.CountryName = LLocation->CountryName;
    } else {
      // No database, or none with an entry for the address: Tor's own
      // country, and no city.
      LOutcome.Source = TLocationSource::lsTorGeoIP;
      if (const std::optional<std::string> LCode = CountryCode(LOutcome.Tor->Country))
        LAnswer.Country = *LCode;
    }
    if (LOutcome.CountryName.empty() && !LAnswer.Country.empty())
      LOutcome.CountryName = CountryName(LAnswer.Country);
  });
  if (!LOutcome.Succeeded()) LOutcome.Tor.reset();
  return LOutcome;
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

const char* LocationSourceName(TLocationSource ASource) {
  switch (ASource) {
    case TLocationSource::lsDatabase:
      return "database";
    case TLocationSource::lsTorGeoIP:
      return "tor-geoip";
    case TLocationSource::lsService:
      break;
  }
  return "service";
}

std::string TCheckOutcome::LocationText() const {
  if (Failure) return *Failure;
  if (Source == TLocationSource::lsService)
    return RSLocationPrefix + Answer.City + RSLocationSeparator + Answer.Country;
  return RSLocationPrefix + (Answer.City.empty() ? std::string(RSLocationCityUnknown) : Answer.City) +
         RSLocationSeparator +
         (Answer.Country.empty() ? std::string(RSLocationCountryUnknown) : Answer.Country);
}

std::string TCheckOutcome::SourceText() const {
  if (Failure) return std::string();
  switch (Source) {
    case TLocationSource::lsDatabase:
      return FormatArgs(RSLocationFromDatabase, DatabaseName, DatabaseDate);
    case TLocationSource::lsTorGeoIP:
      return RSLocationFromTorGeoIP;
    case TLocationSource::lsService:
      break;
  }
  return std::string();
}

std::string TCheckOutcome::Message() const {
  const std::string LSource = SourceText();
  return LSource.empty() ? LocationText() : LocationText() + "\n" + LSource;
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
  TTorAddress LSocks;
  bool LLocal = false;
  TServiceSettings LService;
  TTorAddress LProbe;
  TGeoDatabaseFile LDatabaseFile;
  if (!RecordingFailure(LOutcome, [&] {
        LSocks = TorSocksAddress();
        LLocal = GeoServiceHost().empty();
        if (LLocal)
          LProbe = ExitProbeAddress();
        else
          LService = ReadServiceSettings();
        LDatabaseFile = GeoDatabaseFile();
      }))
    return LOutcome;

  // The database is opened before anything is sent: without a service, one
  // that cannot be used fails the check; beside a service it is only a note.
  std::unique_ptr<TGeoDatabase> LDatabase;
  if (!LDatabaseFile.Path.empty()) {
    if (LLocal) {
      if (!RecordingFailure(LOutcome, [&] { LDatabase = std::make_unique<TGeoDatabase>(LDatabaseFile); }))
        return LOutcome;
    } else {
      try {
        LDatabase = std::make_unique<TGeoDatabase>(LDatabaseFile);
      } catch (const std::exception& E) {
        LOutcome.DatabaseError = MessageOf(E);
      }
    }
    if (LDatabase) {
      LOutcome.DatabaseName = LDatabase->Name();
      LOutcome.DatabaseDate = LDatabase->BuildDate();
    }
  }
  if (LLocal) return CheckLocally(LSocks, LProbe, LDatabase.get(), ATargets);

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
    LTor = OpenStreamWatch(LStep);
  } catch (const std::exception& E) {
    LTorFailed(LStep, MessageOf(E));
  } catch (...) {
    LTorFailed(LStep, RSLocationUnknownFailure);
  }

  std::string LLocalAddress;
  if (!RecordingFailure(LOutcome, [&] {
        LOutcome.Answer = RequestLocation(LService, LSocks.Host, LSocks.Port, ATargets.ServicePort,
                                          ATargets.ReadTimeout, LLocalAddress);
      })) {
    // Tor's view of a request that failed tells nothing about the location.
    LOutcome.TorError.clear();
    LOutcome.TorGap = TTorViewGap::tgNone;
    return LOutcome;
  }
  if (LTor) {
    try {
      LOutcome.Tor = LookUpExit(*LTor, WaitForStreamCircuit(*LTor, LLocalAddress, ATargets.StreamEventWait));
      LOutcome.Match = CompareCountries(LOutcome.Answer.Country, LOutcome.Tor->Country);
    } catch (const std::exception& E) {
      LTorFailed(TTorViewGap::tgLookup, MessageOf(E));
    } catch (...) {
      LTorFailed(TTorViewGap::tgLookup, RSLocationUnknownFailure);
    }
  }
  // The database's view of the same exit, from Tor's address of it: like
  // Tor's, nothing on the exit's side can change it.
  if (LDatabase && LOutcome.Tor) {
    try {
      LOutcome.Database = LDatabase->LookUp(LOutcome.Tor->Address);
      if (LOutcome.Database)
        LOutcome.DatabaseMatch = CompareCountries(LOutcome.Answer.Country, LOutcome.Database->CountryCode);
    } catch (const std::exception& E) {
      LOutcome.DatabaseError = MessageOf(E);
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

std::optional<std::string> DatabaseCountryDiffersWarning(const TCheckOutcome& AOutcome) {
  if (!AOutcome.Tor || !AOutcome.Database || AOutcome.DatabaseMatch != TCountryMatch::cmDiffer)
    return std::nullopt;
  return FormatArgs(RSDatabaseCountryDiffers, AOutcome.Tor->Address,
                    IdUpperCase(AOutcome.Database->CountryCode), AOutcome.Answer.Country);
}
