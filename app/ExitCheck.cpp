#include "ExitCheck.h"

#include <algorithm>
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
#include "ShownText.h"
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

// The answer's body as text: with no destination encoding it comes in the
// default one, ASCII, with "?" for every UTF-16 code unit outside it, which
// is already UTF-8 byte for byte.
std::string AnswerText(TIdHTTP& AHTTP, TMemoryStream& ABody) {
  ABody.SetPosition(0);
  return ReadStringAsCharset(&ABody, AHTTP.GetResponse()->GetCharSet());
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
    LTLS->SetCAFile(ASettings.CAFile);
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
  } catch (const EIdHTTPBodyTooLarge&) {
    throw Exception(FormatArgs(RSLocationAnswerTooLarge, static_cast<int>(KGeoAnswerMaxSize / 1024)));
  } catch (const EIdDeadlinePassed&) {
    throw Exception(FormatArgs(RSLocationDeadlinePassed, (ADeadlineMs + 999) / 1000));
  }
  const TOwnedPtr<TJSONData> LData = GetJSON(AnswerText(*LHTTP, LBody), /*AUseUTF8=*/true);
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
    const std::string LReason = AOutcome.Failure->substr(std::string_view(RSLocationFailed).size());
    AOutcome.Failure = RSLocationFailed + ASecrets.Withhold(LReason);
    return;
  }
  for (const std::string* LValue : {&AOutcome.Answer.City, &AOutcome.Answer.Country, &AOutcome.Answer.Ip})
    if (const char* LSecret = ASecrets.Repeated(*LValue)) {
      AOutcome = TCheckOutcome();
      AOutcome.Failure = RSLocationFailed + FormatArgs(RSLocationAnswerWithheld, LSecret);
      return;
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
  return RSLocationPrefix + ShownValue(Answer.City) + RSLocationSeparator + ShownValue(Answer.Country);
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
  TTorAddress LSocks;
  TServiceSettings& LService = VService;
  if (!RecordingFailure(LOutcome, [&] {
        LSocks = TorSocksAddress();
        LService = ReadServiceSettings();
      }))
    return LOutcome;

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
    VPassword = ControlPassword();
    LTor = std::make_unique<TTorController>(TorControlAddress());
    LStep = TTorViewGap::tgConnect;
    LTor->Connect();
    LStep = TTorViewGap::tgLogin;
    LTor->Authenticate(VPassword);
    LStep = TTorViewGap::tgLookup;
    LTor->SetEvents({"STREAM"});
  } catch (const std::exception& E) {
    LTorFailed(LStep, MessageOf(E));
  } catch (...) {
    LTorFailed(LStep, RSLocationUnknownFailure);
  }

  std::string LLocalAddress;
  if (!RecordingFailure(LOutcome, [&] {
        LOutcome.Answer = RequestLocation(LService, LSocks.Host, LSocks.Port, ATargets.ServicePort,
                                          ATargets.ReadTimeout, LDeadline, ATargets.Deadline, LLocalAddress);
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
  return FormatArgs(RSTorPanel, ShownNickname(LView), ShownValue(LView.Address), IdUpperCase(LView.Country));
}

std::optional<std::string> CountriesDifferWarning(const TCheckOutcome& AOutcome) {
  if (!AOutcome.Tor || AOutcome.Match != TCountryMatch::cmDiffer) return std::nullopt;
  return FormatArgs(RSCountriesDiffer, ShownValue(AOutcome.Tor->Address), IdUpperCase(AOutcome.Tor->Country),
                    ShownValue(AOutcome.Answer.Country));
}
