// The program's three settings. Each is read when it is needed: from its
// environment variable when that is set (even to the empty string), otherwise
// from the settings file, otherwise the empty string.
//
//   ControlPassword   EXITWATCH_CONTROL_PASSWORD
//   GeoServiceHost    EXITWATCH_GEO_SERVICE_HOST
//   GeoServiceToken   EXITWATCH_GEO_SERVICE_TOKEN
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

#include <string>

#include "SysUtils.h"

// Raised for a settings file or value that cannot be used.
class ESettingsError : public Exception {
 public:
  using Exception::Exception;
};

// The settings file's path; empty when no home directory is known.
std::string SettingsFileName();

// The Tor control port's password. A value with CR, LF or NUL in it would
// break the control protocol's command line and is refused.
std::string ControlPassword();
// The geolocation service's host name and access token.
std::string GeoServiceHost();
std::string GeoServiceToken();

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
