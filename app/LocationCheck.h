// The exit-location check behind "check": one GET to the geolocation service
// through Tor's SOCKS port, so that the service sees the Tor exit's address,
// and the city and country of its JSON answer shown. Free of the GUI: what
// is shown goes through a view, so that the window and a command-line
// program can both run it.
#pragma once

#include <cstdint>
#include <string>

// The members of the service's answer that the check reads; Ip is empty
// when the answer carries no "ip" string.
struct TLocationAnswer {
  std::string City;
  std::string Country;
  std::string Ip;
};

// Where the check shows its results.
class ILocationCheckView {
 public:
  virtual ~ILocationCheckView() = default;
  // A modal message; returns once the user has closed it.
  virtual void ShowMessage(const std::string& AText) = 0;
  // The lasting display of the last location found (the window's status
  // bar). Called only after a success, once the message is closed.
  virtual void ShowLocation(const std::string& AText) = 0;
  // For a view that shows more than the texts (the command line): the local
  // "address:port" of the connection to the SOCKS port once it is up, which
  // Tor names as the stream's source; and the answer's members, before the
  // message.
  virtual void SocksConnected(const std::string& /*ALocalAddress*/) {}
  virtual void AnswerRead(const TLocationAnswer& /*AAnswer*/) {}
};

// Runs the check through Tor's SOCKS port at the TorSocksAddress setting (by
// default 127.0.0.1:9050) with the settings GeoServiceHost and
// GeoServiceToken, over GeoServiceScheme: http to the service's port 80, or
// https to its port 443, where the service's certificate must chain to an
// authority of GeoServiceCAFile (empty: the system's store) and name
// GeoServiceHost. Every setting is checked before anything is sent.
// Never raises: a success shows "Location: <city>, <country>" as a message
// and then as the location; any failure shows one message "Failed to
// retrieve location: " followed by the failure's message, and leaves the
// location as it was.
void CheckExitLocation(ILocationCheckView& AView);

namespace detail {

// The program's fixed values.
// The service's port as CheckExitLocationAt takes it: 0 stands for the
// port of the scheme that GeoServiceScheme names.
inline constexpr std::uint16_t KGeoServicePort = 0;
inline constexpr std::uint16_t KGeoServiceHttpPort = 80;
inline constexpr std::uint16_t KGeoServiceHttpsPort = 443;
// Tor gives up on a stream after 2 minutes, and a hostile exit can hold an
// answer for ever; the window is blocked meanwhile. This bounds each wait
// for bytes (the SOCKS replies and the HTTP answer), not the connect to
// the local SOCKS port.
inline constexpr int KLocationReadTimeout = 30000;
inline constexpr char KLocationUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/58.0.3029.110 Safari/537.36";

// For http "http://" AHost "?token=" AToken, for https "https://" AHost
// "/?token=" AToken; a port other than the scheme's own (80, 443) goes after
// the host as ":port". AScheme is "http" or "https".
std::string LocationRequestURL(const std::string& AScheme, const std::string& AHost, std::uint16_t APort,
                               const std::string& AToken);

// The check with the addresses and the read time-out (in ms) as parameters
// (AServicePort KGeoServicePort: the scheme's own port); the settings are
// read as for CheckExitLocation, which runs it with the TorSocksAddress
// setting and the values above.
void CheckExitLocationAt(const std::string& ASocksHost, std::uint16_t ASocksPort, std::uint16_t AServicePort,
                         int AReadTimeout, ILocationCheckView& AView);

}  // namespace detail
