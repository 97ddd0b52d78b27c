// Message texts of the program itself. Each text is declared once, here, and
// referred to by name. None of them ever carries a setting's value.
#pragma once

// ---- Tor control port
// %s: the command ("AUTHENTICATE", "SIGNAL NEWNYM"); then Tor's reply.
inline constexpr char RSTorControlRefused[] = "Tor refused %s: %s";
inline constexpr char RSTorControlNoAnswer[] = "Tor did not answer %s within %d ms.";
// Stands in for a reply that repeats the password.
inline constexpr char RSTorControlReplyWithheld[] = "(its reply repeats the password and is not shown)";
inline constexpr char RSTorControlPasswordBadCharacter[] =
    "The Tor control password contains a CR, LF or NUL character, which the Tor control protocol "
    "cannot carry.";

// ---- Settings
inline constexpr char RSSettingsFileTooOpen[] =
    "Settings file %s holds a secret but can be read by group or others, so it is refused. Run "
    "\"chmod 600 %s\" to fix it.";
inline constexpr char RSSettingsFileUnreadable[] = "Cannot read settings file %s: %s.";
inline constexpr char RSSettingsFileNotRegular[] = "Settings file %s is not a regular file.";
inline constexpr char RSSettingsFileForeignOwner[] =
    "Settings file %s belongs to another user, so it is refused. Replace it with a file of your own.";
inline constexpr char RSControlPasswordBadCharacter[] =
    "ControlPassword from %s contains a CR, LF or NUL character, which the Tor control protocol cannot "
    "carry. Set it without them.";
inline constexpr char RSSettingSourceEnvironment[] = "the environment variable %s";
inline constexpr char RSSettingSourceFile[] = "settings file %s";

// ---- Exit-location check
inline constexpr char RSLocationPrefix[] = "Location: ";
inline constexpr char RSLocationSeparator[] = ", ";
inline constexpr char RSLocationFailed[] = "Failed to retrieve location: ";
// The answer is read as an object with "city" and "country"; anything else
// would show an empty location as if it were one.
inline constexpr char RSLocationAnswerEmpty[] =
    "The geolocation service's answer holds no JSON value; a JSON object with \"city\" and \"country\" "
    "was expected.";
// %s: the kind of value (one of the RSJSONKind texts).
inline constexpr char RSLocationAnswerNotObject[] =
    "The geolocation service's answer is a JSON %s; a JSON object with \"city\" and \"country\" was "
    "expected.";
inline constexpr char RSJSONKindNull[] = "null";
inline constexpr char RSJSONKindBoolean[] = "boolean";
inline constexpr char RSJSONKindNumber[] = "number";
inline constexpr char RSJSONKindString[] = "string";
inline constexpr char RSJSONKindArray[] = "array";
// For an exception that is not of the platform's exception tree.
inline constexpr char RSLocationUnknownFailure[] = "an error of unknown kind.";

// ---- Geolocation settings
// %s: where the value came from (RSSettingSource...), then the settings file.
inline constexpr char RSGeoServiceHostEmpty[] =
    "GeoServiceHost is not set: %s gives no value. Set it to the geolocation service's host name, in the "
    "environment variable EXITWATCH_GEO_SERVICE_HOST or as a line \"GeoServiceHost=geo.example.org\" in "
    "the settings file %s.";
inline constexpr char RSGeoServiceTokenEmpty[] =
    "GeoServiceToken is not set: %s gives no value. Set it to the service's access token of 14 lowercase "
    "hexadecimal digits, in the environment variable EXITWATCH_GEO_SERVICE_TOKEN or as a line "
    "\"GeoServiceToken=...\" in the settings file %s (readable by its owner only).";
// %s: where the value came from, then one of the reasons below.
inline constexpr char RSGeoServiceHostInvalid[] =
    "GeoServiceHost from %s is not a host name: %s. Give only the service's host name, such as "
    "geo.example.org.";
inline constexpr char RSHostNameHasScheme[] = "it starts with a scheme such as http://";
inline constexpr char RSHostNameHasUserInfo[] = "it holds user information (an @)";
inline constexpr char RSHostNameHasPath[] = "it holds a path, query or fragment (a /, ? or #)";
inline constexpr char RSHostNameHasPort[] =
    "it holds a colon, as a port does; the service is asked on port 80";
inline constexpr char RSHostNameHasBlank[] = "it holds a blank";
inline constexpr char RSHostNameHasControl[] = "it holds a control character";
inline constexpr char RSHostNameBadCharacter[] =
    "it holds a character other than an ASCII letter, digit, hyphen or dot (an internationalised name "
    "goes in its xn-- form)";
inline constexpr char RSHostNameEmptyLabel[] =
    "it has an empty label (a dot at its start or end, or two dots in a row)";
inline constexpr char RSHostNameLongLabel[] = "it has a label of more than 63 characters";
inline constexpr char RSHostNameTooLong[] = "it is longer than 253 characters";
inline constexpr char RSHostNameHyphenAtEdge[] = "a label starts or ends with a hyphen";
inline constexpr char RSGeoServiceTokenInvalid[] =
    "GeoServiceToken from %s is not 14 lowercase hexadecimal digits: %s.";
inline constexpr char RSTokenBadCharacter[] = "it holds a character other than 0-9 and a-f";
inline constexpr char RSTokenUpperCase[] = "it holds upper-case letters";
inline constexpr char RSTokenTooShort[] = "it is shorter";
inline constexpr char RSTokenTooLong[] = "it is longer";
