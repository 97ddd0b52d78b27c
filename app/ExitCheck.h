// The exit check behind the window's "check" and exitwatch-cli's check: one
// GET to the geolocation service through Tor's SOCKS port, so that the
// service sees the Tor exit's address, and, when Tor's control port can be
// used, Tor's own view of the exit that carried that very request. The
// check shows nothing: it returns what it found, and each front end renders
// that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "GeoDatabase.h"
#include "TorDiscovery.h"
#include "TorExitLookup.h"

// The members of the service's answer that the check reads, as UTF-8 text;
// Ip is empty when the answer carries no "ip" string. Without a service the
// check fills in City (empty when unknown) and Country (a code in capitals,
// empty when unknown) from the local lookups.
struct TLocationAnswer {
  std::string City;
  std::string Country;
  std::string Ip;
};

// Where the location came from: the geolocation service; Tor's directory
// (the exit and its address) and a local city database; or Tor's directory
// and Tor's own GeoIP data (a country only).
enum class TLocationSource { lsService, lsDatabase, lsTorGeoIP };
// "service", "database", "tor-geoip", as the JSON output names them.
const char* LocationSourceName(TLocationSource ASource);

// Tor's country (from its GeoIP data, lower case) beside the service's.
// They are compared only when both are two-letter codes, in any case: the
// service may give a country's name instead, and Tor gives "??" for an
// address it has no country for. "UK", which some services use, stands for
// GB as in Tor's data.
enum class TCountryMatch { cmSame, cmDiffer, cmNotComparable };

// AText as a two-letter country code in capitals ("UK" as GB); none for
// anything else: a name, "??", an empty text.
std::optional<std::string> CountryCode(const std::string& AText);
TCountryMatch CompareCountries(const std::string& AServiceCountry, const std::string& ATorCountry);

// The program's fixed values.
// The service's port as the check takes it: 0 stands for the port of the
// scheme that GeoServiceScheme names.
inline constexpr std::uint16_t KGeoServicePort = 0;
inline constexpr std::uint16_t KGeoServiceHttpPort = 80;
inline constexpr std::uint16_t KGeoServiceHttpsPort = 443;
// Tor gives up on a stream after 2 minutes, and a hostile exit can hold an
// answer for ever. This bounds each wait for bytes (the SOCKS replies and
// the HTTP answer), not the connect to the local SOCKS port.
inline constexpr int KLocationReadTimeout = 30000;
// A geolocation answer is well under 1 KiB; a larger one is refused before
// the bytes past this are read, so that a hostile service or exit cannot
// make the check hold gigabytes.
inline constexpr std::int64_t KGeoAnswerMaxSize = 64 * 1024;
// The whole check, from its start (the click) to the service's answer, Tor's
// SOCKS negotiation included: each wait is bounded by KLocationReadTimeout,
// but a peer that sends a byte before each wait ends would hold the check
// for hours.
inline constexpr int KCheckDeadline = 60000;
// How long the check waits, once the answer is in, for Tor's events about
// its stream; Tor sent them before the answer could arrive, so this is
// slack.
inline constexpr int KCheckStreamEventWait = 3000;
// Without a service: how long the probe waits for Tor's SOCKS reply (the
// exit's connect to ExitProbeAddress) before it closes; Tor has attached
// the stream to its circuit before it asks the exit, so the exit is known
// either way.
inline constexpr int KExitProbeWait = 10000;
inline constexpr char KLocationUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/58.0.3029.110 Safari/537.36";
// What the check asks for: services that answer browsers with a web page
// send JSON to a request that asks for it.
inline constexpr char KLocationAccept[] = "application/json";

// Where the search for Tor's view of the exit stopped, for a few words on
// the window: the control port's settings, the connection, the login, or
// the lookup of our stream and its exit.
enum class TTorViewGap { tgNone, tgSetting, tgConnect, tgLogin, tgLookup };

// One check: the service's answer, or the failure; and Tor's view of the
// exit, or why it is unknown. A control port that cannot be used is no
// failure: the location is what was asked for.
struct TCheckOutcome {
  // The whole failure text, "Failed to retrieve location: ..."; none on
  // success.
  std::optional<std::string> Failure;
  // The service's answer (on success).
  TLocationAnswer Answer;
  // Tor's view of the exit that carried the request, when known; also
  // looked for when the service failed once the stream had reached Tor.
  std::optional<TTorExitView> Tor;
  // Why Tor's view is unknown (when !Tor): the failure's message, and the
  // step that failed.
  std::string TorError;
  TTorViewGap TorGap = TTorViewGap::tgNone;
  TCountryMatch Match = TCountryMatch::cmNotComparable;
  // The addresses of Tor's ports that were found by looking, because their
  // settings were not set; empty for a set one, or when none was found.
  std::string FoundControl;
  std::string FoundSocks;
  // On a failure with a service: Tor's part (its view, or why it is
  // unknown) goes beside it. Without a service the failure itself says
  // what Tor's control port gave.
  bool TorBesideFailure = false;

  TLocationSource Source = TLocationSource::lsService;
  // Without a service, where known: the region (subdivisions[0]) and the
  // country's name (the database's, else iso-codes' for the code).
  std::string Region;
  std::string CountryName;
  // The city database that was read (local mode with a database, or beside
  // a service): its name and build date.
  std::string DatabaseName;
  std::string DatabaseDate;
  // Beside a service: the database's entry for Tor's exit address, its
  // country compared with the service's, and why the database could not be
  // used (no failure of the check).
  std::optional<TGeoLocation> Database;
  TCountryMatch DatabaseMatch = TCountryMatch::cmNotComparable;
  std::string DatabaseError;

  bool Succeeded() const { return !Failure; }
  // "Location: city, country" on success (the values as ShownValue gives
  // them), else *Failure. Without a service
  // what is unknown is said in words ("Location: city unknown, SE").
  std::string LocationText() const;
  // Where a local location came from ("from Tor's GeoIP data"); empty for
  // the service's.
  std::string SourceText() const;
  // The box: LocationText, and on a line of its own SourceText when there
  // is one.
  std::string Message() const;
};

// What tests replace; the program uses the defaults.
struct TCheckTargets {
  // KGeoServicePort: the scheme's own port.
  std::uint16_t ServicePort = KGeoServicePort;
  int ReadTimeout = KLocationReadTimeout;
  int StreamEventWait = KCheckStreamEventWait;
  int ProbeWait = KExitProbeWait;
  // In ms from the check's start.
  int Deadline = KCheckDeadline;
  // Where Tor is looked for when its addresses are not set.
  TTorCandidates Candidates = DefaultTorCandidates();
};

// Runs the check through Tor's SOCKS port at the TorSocksAddress setting
// (when not set: the SOCKS port of the Tor whose control port was found, or
// the first of 127.0.0.1:9050 and 127.0.0.1:9150 that accepts a
// connection; see TorDiscovery) with the settings GeoServiceHost and
// GeoServiceToken, over GeoServiceScheme: http to the service's port 80, or
// https to its port 443, where the service's certificate must chain to an
// authority of GeoServiceCAFile (empty: the system's store) and name
// GeoServiceHost. Every one of these settings is checked before anything is
// sent. Tor's view comes from a control connection (TorControlAddress, or
// the control port found when it is not set; ControlPassword: the renewal's
// login) subscribed to STREAM events before the request is sent, so that
// Tor's report of our stream cannot be missed. When the SOCKS road fails,
// a Tor that is still bootstrapping says so beside the failure.
// The answer is decoded by its charset into UTF-8 text; an answer without
// one (as application/json has none) is read as UTF-8, and an invalid byte
// becomes U+FFFD. When a city database is there (GeoDatabaseFile, or the
// first of the usual places), Tor's exit address is also looked up in it
// and its country compared with the service's.
//
// With GeoServiceHost empty (the default) no web service is asked: a probe
// stream through the SOCKS port to ExitProbeAddress (its host given to Tor
// as a name) sends nothing, Tor's STREAM events name the circuit it was
// attached to (SENTCONNECT or SUCCEEDED) and so the exit; its address is
// looked up in the city database, or without one in Tor's GeoIP data (a
// country only). This needs the control port; without it the check fails
// saying so. Never raises; shows nothing.
//
// No part of the outcome carries the token, the password or Tor's cookie:
// a failure or note that would is replaced by a note, an answer that
// repeats one fails, and such a view of the exit stays unknown. Failures
// that quote the service have its control characters made visible. Never
// raises; shows nothing.
TCheckOutcome CheckExit(const TCheckTargets& ATargets = {});

// ---- texts for the front ends
// Every text below shows the service's and Tor's values only through
// ShownValue.

// The exit's nickname as shown, or "(no nickname)" when Tor gave none.
std::string ShownNickname(const TTorExitView& AView);

// Tor's view in one line for the command line: "Tor's view of the exit:
// NICKNAME ($FINGERPRINT) at ADDRESS, country DE in Tor's GeoIP data".
std::string TorViewText(const TTorExitView& AView);
// Tor's view in a few words for the window's status bar: "Exit: NICKNAME at
// ADDRESS, DE per Tor" (without a country when Tor has none); when Tor's
// view is unknown, why, in a few words. Empty when the check failed.
std::string TorPanelText(const TCheckOutcome& AOutcome);
// The warning when Tor's country and the service's differ, worded fairly:
// GeoIP databases often disagree, and over plain http the exit could also
// have forged the answer. None when they do not differ.
std::optional<std::string> CountriesDifferWarning(const TCheckOutcome& AOutcome);
// The same when the local city database's country and the service's differ.
std::optional<std::string> DatabaseCountryDiffersWarning(const TCheckOutcome& AOutcome);
// The window's result box with Tor's view: Message() as its first line (two
// without a service: the location and its source) and, for each comparison
// of countries that differs (Tor's, the database's), a blank line and the
// warning.
std::string ResultBoxText(const TCheckOutcome& AOutcome);

namespace detail {

// For http "http://" AHost "?token=" AToken, for https "https://" AHost
// "/?token=" AToken; a port other than the scheme's own (80, 443) goes after
// the host as ":port". AScheme is "http" or "https".
std::string LocationRequestURL(const std::string& AScheme, const std::string& AHost, std::uint16_t APort,
                               const std::string& AToken);

// The service's part of the check alone, through the SOCKS port at
// ASocksHost:ASocksPort (AServicePort KGeoServicePort: the scheme's own
// port; AReadTimeout and ADeadline in ms): the settings are read and the
// answer decoded as for CheckExit, and Tor's view is left unknown (TorError
// empty). Never raises.
TCheckOutcome CheckExitLocationAt(const std::string& ASocksHost, std::uint16_t ASocksPort,
                                  std::uint16_t AServicePort, int AReadTimeout,
                                  int ADeadline = KCheckDeadline);

}  // namespace detail
