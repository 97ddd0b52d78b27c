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
//   ExitProbeAddress   EXITWATCH_EXIT_PROBE_ADDRESS    default check.torproject.org:443
//   GeoDatabaseFile    EXITWATCH_GEO_DATABASE_FILE     default empty (the usual places)
//
// An address is host:port, the host an IPv4 address, an IPv6 address in
// brackets or a host name (by IsHostName's rule, GeoServiceHost's); the
// control address may instead be unix:/path, a control socket. An address
// that is set must be valid: an empty one is refused like any other
// malformed one.
//
// The settings file is $XDG_CONFIG_HOME/exitwatch/settings.ini (by default
// ~/.config/exitwatch/settings.ini) with lines "Key=Value". Blank lines, lines
// starting with '#' or ';' and section headers "[...]" are skipped; blanks
// around keys and values are dropped; a later line overrides an earlier one.
// A file that holds a secret (a non-empty ControlPassword or GeoServiceToken)
// and that group or others can access is refused, as ssh refuses an open
// private key; so is a file that belongs to another user (root's excepted)
// or that group or others can write, whatever it holds, and so is a file
// larger than KMaxSettingsFileSize. A missing file gives the defaults. Within
// a command (a TSettingsScope) the file is read once.
//
// Values are never logged or shown; error messages name only the setting and
// where it came from.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SysUtils.h"

// Raised for a settings file or value that cannot be used.
class ESettingsError : public Exception {
 public:
  using Exception::Exception;
};

// The largest settings file that is read; a larger one is refused before
// it is read. Its settings take a few lines.
inline constexpr std::size_t KMaxSettingsFileSize = 64 * 1024;

// The settings of one command, so that it reads its settings file once and
// sees one version of it. While a scope is open on a thread, the first
// setting that a command there needs from the file reads it, and every
// later read on that thread uses that reading, its values or its refusal,
// until the scope ends; the next command opens a scope of its own and reads
// the file again. Scopes nest: an inner one uses the outer one's reading.
// Without a scope every setting reads the file when it is read. The
// environment variables are read when each setting is.
class TSettingsScope {
 public:
  TSettingsScope();
  ~TSettingsScope();
  TSettingsScope(const TSettingsScope&) = delete;
  TSettingsScope& operator=(const TSettingsScope&) = delete;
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
  // An IPv4 address, an IPv6 address (without its brackets, in the form
  // inet_ntop writes, which every reader of addresses takes) or a host name.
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
// came from in the refusal; ASocketAllowed admits unix:/path. AForm and
// ASocketRefusal, when given, replace the Tor ports' texts of the refusal:
// the forms the address may take, and why a unix: path is refused.
TTorAddress ParseTorAddress(const std::string& AValue, bool ASocketAllowed, const std::string& AKey,
                            const std::string& ASource, const char* AForm = nullptr,
                            const char* ASocketRefusal = nullptr);
}  // namespace detail

// ---- The geolocation settings as the request needs them
// Both values go into the request URL, so a value that could change its
// structure (another host, a port, a path, more parameters) is refused
// before anything is sent. Each refusal is an ESettingsError that names the
// setting and where it came from, never the value; an empty value says
// which setting to fill in and how.

// True when AText is a host name: ASCII letters, digits and hyphens, in
// labels of 1 to 63 characters joined by dots, none starting or ending with
// a hyphen, at most 253 characters in all. The rule for the hosts of the
// address settings too.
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
// The largest CA file that is read; a larger one is refused before it is
// read. The system's whole bundle of authorities is about 220 KiB.
inline constexpr std::size_t KMaxCAFileSize = 1024 * 1024;

// GeoServiceCAFile, checked and read: the PEM text of the authorities that
// the service's certificate must chain to, for the TLS handler's SetCAData;
// empty (the default setting): the system's store. A file that cannot be
// opened or read, is no regular file, is larger than KMaxCAFileSize, holds
// no PEM certificate, or that someone else could change (another user's,
// root's excepted, or writable by group or others, who could so make any
// server trusted) is refused, saying why. The text is read from the very
// descriptor that these checks looked at, so that a path that names
// another file by the time of the handshake changes nothing.
std::string CheckedGeoServiceCAData();

// ---- Files that choose what exitwatch trusts
// The CA file and the city database decide which servers are trusted and
// where the exit is said to be, so whoever can change them could make
// exitwatch lie: such a file must be a regular file of the user's own or
// root's that group and others cannot write. Callers look at the file they
// opened (fstat) and read it from that same descriptor.
enum class TTrustedFileFault { tfNone, tfNotRegular, tfForeignOwner, tfWritableByOthers };
TTrustedFileFault TrustedFileFault(const struct stat& AStat);

// ---- The check without a geolocation service

// ExitProbeAddress: where the probe stream goes through Tor, host:port (by
// default check.torproject.org:443); the host goes to Tor as a name. Never
// a unix: path: the destination is the exit's to reach.
TTorAddress ExitProbeAddress();

// The city database to read (GeoDatabaseFile); Path is empty when the
// setting is empty and none of the usual places holds a file.
struct TGeoDatabaseFile {
  std::string Path;
  // Where the setting came from (RSSettingSource...); empty for a database
  // found in a usual place.
  std::string Source;
  bool FromSetting() const { return !Source.empty(); }
};
TGeoDatabaseFile GeoDatabaseFile();

namespace detail {
inline constexpr char KDefaultExitProbeAddress[] = "check.torproject.org:443";
// Where GeoIP update tools and Debian put city databases, then the same
// names under $XDG_DATA_HOME/exitwatch/ (by default ~/.local/share), in the
// order they are tried.
std::vector<std::string> GeoDatabasePlaces();
}  // namespace detail
