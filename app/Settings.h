// The program's settings. Each is read when it is needed: from its
// environment variable when that is set (even to the empty string), otherwise
// from the settings file, otherwise its default (the empty string, or the
// address given below).
//
//   ControlPassword    EXITWATCH_CONTROL_PASSWORD
//   GeoServiceHost     EXITWATCH_GEO_SERVICE_HOST
//   GeoServiceToken    EXITWATCH_GEO_SERVICE_TOKEN
//   GeoServiceScheme   EXITWATCH_GEO_SERVICE_SCHEME    default http
//   GeoServiceCAFile   EXITWATCH_GEO_SERVICE_CA_FILE   default empty (the system's store)
//   TorSocksAddress    EXITWATCH_TOR_SOCKS_ADDRESS     default 127.0.0.1:9050
//   TorControlAddress  EXITWATCH_TOR_CONTROL_ADDRESS   default 127.0.0.1:9051
//
// An address is host:port, the host an IPv4 address, an IPv6 address in
// brackets or a host name; the control address may instead be unix:/path, a
// control socket. An address that is set must be valid: an empty one is
// refused like any other malformed one.
//
// The settings file is $XDG_CONFIG_HOME/exitwatch/settings.ini (by default
// ~/.config/exitwatch/settings.ini) with lines "Key=Value". Blank lines, lines
// starting with '#' or ';' and section headers "[...]" are skipped; blanks
// around keys and values are dropped; a later line overrides an earlier one.
// A file that holds a secret (a non-empty ControlPassword or GeoServiceToken)
// and that group or others can access is refused, as ssh refuses an open
// private key; so is a file that belongs to another user (root's excepted).
// A missing file gives the defaults.
//
// Values are never logged or shown; error messages name only the setting and
// where it came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SysUtils.h"

// Raised for a settings file or value that cannot be used.
class ESettingsError : public Exception {
 public:
  using Exception::Exception;
};

// The settings file's path; empty when no home directory is known.
std::string SettingsFileName();

// One warning per line of the settings file whose key names no setting (keys
// are matched in their case): the line's number, the key, and the setting
// that was probably meant when one is close. Values are never shown. None
// when there is no file, or it cannot be read (reading a setting says why).
std::vector<std::string> SettingsFileWarnings();

// The Tor control port's password. A value with CR, LF or NUL in it would
// break the control protocol's command line and is refused.
std::string ControlPassword();
// The geolocation service's host name and access token.
std::string GeoServiceHost();
std::string GeoServiceToken();

// Where one of Tor's ports is: a TCP address, or a Unix-domain socket.
struct TTorAddress {
  // An IPv4 address, an IPv6 address (without its brackets) or a host name.
  std::string Host;
  std::uint16_t Port = 0;
  bool IPv6 = false;
  // The control socket's path; when set, Host and Port are unused.
  std::string SocketPath;

  bool IsSocket() const { return !SocketPath.empty(); }
  // The address as a setting writes it: "127.0.0.1:9051", "[::1]:9051",
  // "unix:/run/tor/control".
  std::string Text() const;
  bool operator==(const TTorAddress&) const = default;
};

// Tor's SOCKS port (TCP only) and control port (TCP or unix:/path).
TTorAddress TorSocksAddress();
TTorAddress TorControlAddress();
// Whether the address setting is set at all (its variable, even empty, or a
// line of the settings file); when it is not, the program looks for Tor.
bool TorSocksAddressIsSet();
bool TorControlAddressIsSet();

namespace detail {
inline constexpr char KDefaultTorSocksAddress[] = "127.0.0.1:9050";
inline constexpr char KDefaultTorControlAddress[] = "127.0.0.1:9051";
// Parses an address setting. AKey and ASource name the setting and where it
// came from in the refusal; ASocketAllowed admits unix:/path.
TTorAddress ParseTorAddress(const std::string& AValue, bool ASocketAllowed, const std::string& AKey,
                            const std::string& ASource);
}  // namespace detail

// ---- The geolocation settings as the request needs them
// Both values go into the request URL, so a value that could change its
// structure (another host, a port, a path, more parameters) is refused
// before anything is sent. Each refusal is an ESettingsError that names the
// setting and where it came from, never the value; an empty value says
// which setting to fill in and how.

// True when AText is a host name: ASCII letters, digits and hyphens, in
// labels of 1 to 63 characters joined by dots, none starting or ending with
// a hyphen, at most 253 characters in all.
bool IsHostName(const std::string& AText);
// True when AText is exactly 14 lowercase hexadecimal digits.
bool IsGeoServiceToken(const std::string& AText);

// GeoServiceHost and GeoServiceToken, refused unless of those forms.
std::string CheckedGeoServiceHost();
std::string CheckedGeoServiceToken();

// GeoServiceScheme: "http" (the default) or "https", given in any case and
// returned in lower case; anything else, the empty string included, is
// refused.
std::string CheckedGeoServiceScheme();
// GeoServiceCAFile: the PEM file of the authorities that the service's
// certificate must chain to; empty (the default): the system's store. A file
// that cannot be opened or read, is no regular file, holds no PEM
// certificate, or that someone else could change (another user's, root's
// excepted, or writable by group or others, who could so make any server
// trusted) is refused, saying why.
std::string CheckedGeoServiceCAFile();
