#include "ExitCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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
#include "IdStack.h"
#include "IdTCPClient.h"
#include "JSON.h"
#include "JSONParser.h"
#include "Settings.h"
#include "ShownText.h"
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

// A failure's message as it may be shown. The HTTP client's and the JSON
// reader's messages quote the service (its status line, a token of its
// body), so their control characters are made visible. The stack's socket
// errors and the control connection's errors are made by us (the latter
// with Tor's text already made visible), line breaks and all.
std::string ShownMessageOf(const std::exception& AError) {
  if (dynamic_cast<const EIdSocketError*>(&AError) || dynamic_cast<const ETorControlError*>(&AError))
    return MessageOf(AError);
  return ShownText(MessageOf(AError));
}

// The service's settings, each checked before anything is sent.
struct TServiceSettings {
  std::string Scheme;
  // The CA file's bytes as checked, not its name: what was checked is
  // what the handshake trusts.
  std::string CAData;
  std::string Host;
  std::string Token;
};

TServiceSettings ReadServiceSettings() {
  TServiceSettings LSettings;
  LSettings.Scheme = CheckedGeoServiceScheme();
  if (LSettings.Scheme == "https") LSettings.CAData = CheckedGeoServiceCAData();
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
                                std::uint64_t ADeadline, int ADeadlineMs, std::string& VLocalAddress) {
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
    LTLS->SetCAData(ASettings.CAData);
  } else {
    LIOHandler.reset(TComponent::Create<TIdIOHandlerStack>());
  }

  LSocksInfo->SetHost(ASocksHost);
  LSocksInfo->SetPort(ASocksPort);
  LSocksInfo->SetVersion(svSocks5);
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
  // Every wait of the handler, the SOCKS negotiation's included, ends at the
  // check's deadline.
  LIOHandler->SetDeadline(ADeadline);
  LHTTP->SetMaxBodySize(KGeoAnswerMaxSize);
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
  } catch (const EIdHTTPBodyTooLarge&) {
    throw Exception(FormatArgs(RSLocationAnswerTooLarge, static_cast<int>(KGeoAnswerMaxSize / 1024)));
  } catch (const EIdDeadlinePassed&) {
    throw Exception(FormatArgs(RSLocationDeadlinePassed, (ADeadlineMs + 999) / 1000));
  }
  TOwnedPtr<TJSONData> LData;
  try {
    LData = GetJSON(AnswerText(*LHTTP, LBody), /*AUseUTF8=*/true);
  } catch (const Exception& E) {
    throw Exception(NotJsonFailure(LHTTP->GetResponse()->GetContentType(), E.Message()));
  }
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
    AOutcome.Failure = RSLocationFailed + ShownMessageOf(E);
  } catch (...) {
    AOutcome.Failure = std::string(RSLocationFailed) + RSLocationUnknownFailure;
  }
  return false;
}

// The check's texts with no secret in them: a failure or a note that
// repeats one is replaced as a whole; an answer that repeats one is a
// failure, and a view of the exit that repeats one is unknown.
void WithholdSecrets(TCheckOutcome& AOutcome, const TSecretTexts& ASecrets) {
  if (AOutcome.Failure) {
    // Tor's view beside the failure is looked at below all the same.
    const std::string LReason = AOutcome.Failure->substr(std::string_view(RSLocationFailed).size());
    AOutcome.Failure = RSLocationFailed + ASecrets.Withhold(LReason);
  } else {
    for (const std::string* LValue : {&AOutcome.Answer.City, &AOutcome.Answer.Country, &AOutcome.Answer.Ip})
      if (const char* LSecret = ASecrets.Repeated(*LValue)) {
        AOutcome = TCheckOutcome();
        AOutcome.Failure = RSLocationFailed + FormatArgs(RSLocationAnswerWithheld, LSecret);
        return;
      }
  }
  if (AOutcome.Tor)
    for (const std::string* LValue : {&AOutcome.Tor->Relay.Nickname, &AOutcome.Tor->Relay.Fingerprint,
                                      &AOutcome.Tor->Address, &AOutcome.Tor->Country})
      if (const char* LSecret = ASecrets.Repeated(*LValue)) {
        AOutcome.Tor.reset();
        AOutcome.TorGap = TTorViewGap::tgLookup;
        AOutcome.TorError = FormatArgs(RSMessageWithheld, LSecret);
        AOutcome.Match = TCountryMatch::cmNotComparable;
        break;
      }
  AOutcome.TorError = ASecrets.Withhold(AOutcome.TorError);
}

std::string TorCountryText(const TTorExitView& AView) {
  if (AView.Country.empty()) return RSCliTorNoGeoIP;
  if (AView.Country == "??") return RSCliTorCountryUnknown;
  return FormatArgs(RSCliTorCountry, ShownText(IdUpperCase(AView.Country)));
}

// The control connection, logged in and subscribed to STREAM events before
// anything goes through the SOCKS port, so that Tor's report of our stream
// cannot be missed. VStep tells how far it got; VPassword gets the password
// read, for the secrets that the outcome must not carry.
std::unique_ptr<TTorController> OpenStreamWatch(TTorDiscovery& ADiscovery, TTorViewGap& VStep,
                                                std::string& VPassword) {
  VStep = TTorViewGap::tgSetting;
  VPassword = ControlPassword();
  std::unique_ptr<TTorController> LTor;
  try {
    LTor = ADiscovery.ConnectControl();
  } catch (const ESettingsError&) {
    throw;
  } catch (const std::exception&) {
    VStep = TTorViewGap::tgConnect;
    throw;
  }
  VStep = TTorViewGap::tgLogin;
  LTor->Authenticate(VPassword);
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
TCheckOutcome CheckLocally(TTorDiscovery& ADiscovery, const TTorAddress& AProbe, TGeoDatabase* ADatabase,
                           const TCheckTargets& ATargets, std::string& VPassword) {
  TCheckOutcome LOutcome;
  if (ADatabase) {
    LOutcome.DatabaseName = ADatabase->Name();
    LOutcome.DatabaseDate = ADatabase->BuildDate();
  }
  std::unique_ptr<TTorController> LTor;
  TTorViewGap LStep = TTorViewGap::tgSetting;
  try {
    LTor = OpenStreamWatch(ADiscovery, LStep, VPassword);
  } catch (const std::exception& E) {
    LOutcome.FoundControl = ADiscovery.FoundControl();
    LOutcome.Failure = RSLocationFailed + FormatArgs(RSLocalModeNeedsControlPort, MessageOf(E));
    LOutcome.TorGap = LStep;
    LOutcome.TorError = MessageOf(E);
    return LOutcome;
  }
  LOutcome.FoundControl = ADiscovery.FoundControl();
  RecordingFailure(LOutcome, [&] {
    const TTorAddress LSocks = ADiscovery.SocksAddress(LTor.get());
    LOutcome.FoundSocks = ADiscovery.FoundSocks();
    const std::string LLocalAddress = ProbeExit(LSocks, AProbe, ATargets.ProbeWait);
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
    return RSLocationPrefix + ShownValue(Answer.City) + RSLocationSeparator + ShownValue(Answer.Country);
  return RSLocationPrefix +
         (Answer.City.empty() ? std::string(RSLocationCityUnknown) : ShownValue(Answer.City)) +
         RSLocationSeparator +
         (Answer.Country.empty() ? std::string(RSLocationCountryUnknown) : ShownValue(Answer.Country));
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

std::string ShownNickname(const TTorExitView& AView) {
  return AView.Relay.Nickname.empty() ? std::string(RSTorNoNickname) : ShownValue(AView.Relay.Nickname);
}

std::string detail::LocationRequestURL(const std::string& AScheme, const std::string& AHost,
                                       std::uint16_t APort, const std::string& AToken) {
  const bool LHttps = AScheme == "https";
  std::string LURL = AScheme + "://" + AHost;
  if (APort != (LHttps ? KGeoServiceHttpsPort : KGeoServiceHttpPort)) LURL += ":" + std::to_string(APort);
  return LURL + (LHttps ? "/?token=" : "?token=") + AToken;
}

TCheckOutcome detail::CheckExitLocationAt(const std::string& ASocksHost, std::uint16_t ASocksPort,
                                          std::uint16_t AServicePort, int AReadTimeout, int ADeadline) {
  const std::uint64_t LDeadline = Ticks64() + static_cast<std::uint64_t>(std::max(1, ADeadline));
  TCheckOutcome LOutcome;
  TServiceSettings LService;
  RecordingFailure(LOutcome, [&] {
    LService = ReadServiceSettings();
    std::string LLocalAddress;
    LOutcome.Answer = RequestLocation(LService, ASocksHost, ASocksPort, AServicePort, AReadTimeout, LDeadline,
                                      ADeadline, LLocalAddress);
  });
  TSecretTexts LSecrets;
  LSecrets.Add(LService.Token, RSSecretToken, true);
  WithholdSecrets(LOutcome, LSecrets);
  return LOutcome;
}

namespace {

// The check behind CheckExit. VPassword and VService get the settings as
// far as they were read, for the secrets that its outcome must not carry.
TCheckOutcome RunCheck(const TCheckTargets& ATargets, std::string& VPassword, TServiceSettings& VService) {
  // From the start: the control port's login counts too.
  const std::uint64_t LDeadline = Ticks64() + static_cast<std::uint64_t>(std::max(1, ATargets.Deadline));
  TCheckOutcome LOutcome;
  // Read when the check runs; a bad value is a failure, and nothing is sent
  // anywhere before all of them have been checked.
  bool LLocal = false;
  TServiceSettings& LService = VService;
  TTorAddress LProbe;
  TGeoDatabaseFile LDatabaseFile;
  if (!RecordingFailure(LOutcome, [&] {
        if (TorSocksAddressIsSet()) TorSocksAddress();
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
  TTorDiscovery LDiscovery(ATargets.Candidates);
  if (LLocal) return CheckLocally(LDiscovery, LProbe, LDatabase.get(), ATargets, VPassword);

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
    LTor = OpenStreamWatch(LDiscovery, LStep, VPassword);
  } catch (const std::exception& E) {
    LTorFailed(LStep, MessageOf(E));
  } catch (...) {
    LTorFailed(LStep, RSLocationUnknownFailure);
  }
  LOutcome.FoundControl = LDiscovery.FoundControl();
  LOutcome.TorBesideFailure = true;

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

  std::string LLocalAddress;
  const bool LAnswered = RecordingFailure(LOutcome, [&] {
    try {
      LOutcome.Answer = RequestLocation(LService, LSocks.Host, LSocks.Port, ATargets.ServicePort,
                                        ATargets.ReadTimeout, LDeadline, ATargets.Deadline, LLocalAddress);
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
  // The database's view of the same exit, from Tor's address of it: like
  // Tor's, nothing on the exit's side can change it.
  if (LAnswered && LDatabase && LOutcome.Tor) {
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

}  // namespace

TCheckOutcome CheckExit(const TCheckTargets& ATargets) {
  std::string LPassword;
  TServiceSettings LService;
  TCheckOutcome LOutcome = RunCheck(ATargets, LPassword, LService);
  TSecretTexts LSecrets;
  LSecrets.Add(LService.Token, RSSecretToken, true);
  LSecrets.Add(LPassword, RSSecretPassword, false);
  detail::WipeTorSecret(LPassword);
  WithholdSecrets(LOutcome, LSecrets);
  return LOutcome;
}

std::string TorViewText(const TTorExitView& AView) {
  return FormatArgs(RSCliTorView, ShownNickname(AView), ShownValue(AView.Relay.Fingerprint),
                    ShownValue(AView.Address), TorCountryText(AView));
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
  if (!LCountry) return FormatArgs(RSTorPanelNoCountry, ShownNickname(LView), ShownValue(LView.Address));
  return FormatArgs(RSTorPanel, ShownNickname(LView), ShownValue(LView.Address), *LCountry);
}

std::optional<std::string> CountriesDifferWarning(const TCheckOutcome& AOutcome) {
  if (!AOutcome.Tor || AOutcome.Match != TCountryMatch::cmDiffer) return std::nullopt;
  return FormatArgs(RSCountriesDiffer, ShownValue(AOutcome.Tor->Address), IdUpperCase(AOutcome.Tor->Country),
                    ShownValue(AOutcome.Answer.Country));
}

std::optional<std::string> DatabaseCountryDiffersWarning(const TCheckOutcome& AOutcome) {
  if (!AOutcome.Tor || !AOutcome.Database || AOutcome.DatabaseMatch != TCountryMatch::cmDiffer)
    return std::nullopt;
  return FormatArgs(RSDatabaseCountryDiffers, AOutcome.Tor->Address,
                    IdUpperCase(AOutcome.Database->CountryCode), AOutcome.Answer.Country);
}

std::string ResultBoxText(const TCheckOutcome& AOutcome) {
  std::string LText = AOutcome.Message();
  // Tor's country first, then the local database's, each after a blank line.
  for (const std::optional<std::string>& LWarning :
       {CountriesDifferWarning(AOutcome), DatabaseCountryDiffersWarning(AOutcome)})
    if (LWarning) LText += "\n\n" + *LWarning;
  return LText;
}
