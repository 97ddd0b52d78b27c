// Message texts of the program itself. Each text is declared once, here, and
// referred to by name. None of them ever carries a setting's value.
#pragma once

// ---- Secrets
// Stands in for a whole message that repeats a secret. %s: one of the names
// below.
inline constexpr char RSMessageWithheld[] = "(this message repeats %s and is not shown)";
inline constexpr char RSSecretPassword[] = "the password";
inline constexpr char RSSecretCookie[] = "Tor's cookie";
inline constexpr char RSSecretToken[] = "the geolocation service's token";

// ---- Tor control port
// %s: the command ("AUTHENTICATE", "SIGNAL NEWNYM"); then Tor's reply.
inline constexpr char RSTorControlRefused[] = "Tor refused %s: %s";
inline constexpr char RSTorControlNoAnswer[] = "Tor did not answer %s within %d ms.";
// Stand in for a reply that repeats the password, or Tor's cookie.
inline constexpr char RSTorControlReplyWithheld[] = "(its reply repeats the password and is not shown)";
inline constexpr char RSTorControlReplyWithheldCookie[] = "(its reply repeats Tor's cookie and is not shown)";
inline constexpr char RSTorControlPasswordBadCharacter[] =
    "The Tor control password contains a CR, LF or NUL character, which the Tor control protocol "
    "cannot carry.";
inline constexpr char RSTorControlEventIncomplete[] = "Tor did not complete an event within %d ms.";
// %s: the command; %d: the limit.
inline constexpr char RSTorControlReplyTooLong[] = "Tor's reply to %s is longer than %d bytes.";
inline constexpr char RSTorControlLineBreak[] =
    "A control command may not contain a CR, LF or NUL character; %s was not sent.";
// %d: the bounds on the events kept; %s: the command.
inline constexpr char RSTorControlTooManyEvents[] =
    "Tor sent more than %d events or %d bytes of events before its answer to %s; exitwatch stopped "
    "listening.";
inline constexpr char RSTorControlUnexpectedReply[] = "Tor sent a reply that no command asked for: %s";
inline constexpr char RSTorGetInfoMalformed[] = "Tor's answer to GETINFO %s does not carry its value: %s";

// ---- Tor control port: logins
// %s: the control address.
inline constexpr char RSTorControlNeedsPassword[] =
    "Tor's control port at %s accepts only a password. Set ControlPassword (the environment variable "
    "EXITWATCH_CONTROL_PASSWORD or the settings file) to Tor's control password.";
// %s: the control address, then the methods Tor named.
inline constexpr char RSTorControlNoKnownLogin[] =
    "Tor's control port at %s offers no login that exitwatch knows (METHODS=%s).";
// %s: the control address. The plain cookie login proves nothing about the
// listener: whatever answers there could name any file and receive it.
inline constexpr char RSTorControlPlainCookieRefused[] =
    "Tor's control port at %s offers only the plain COOKIE login, which would send the contents of "
    "whatever file the port names to whoever listens there; exitwatch uses SAFECOOKIE. Set "
    "ControlPassword, or use a Tor that offers SAFECOOKIE (every Tor since 0.2.3 does).";
inline constexpr char RSTorControlNoMethods[] = "Tor's answer to PROTOCOLINFO names no login methods: %s";
inline constexpr char RSTorControlChallengeMalformed[] = "Tor's answer to AUTHCHALLENGE is malformed: %s";
// %s: the control address, then the cookie file.
inline constexpr char RSTorControlServerHashMismatch[] =
    "The control port at %s did not prove that it knows Tor's authentication cookie in %s, so exitwatch "
    "did not log in. Something other than Tor may be listening there.";
inline constexpr char RSTorControlNoRandom[] = "Cannot make a random nonce for the safe cookie login: %s.";
// %s: the file, then the system's reason.
inline constexpr char RSTorCookieUnreadable[] = "Cannot read Tor's authentication cookie file %s: %s.";
inline constexpr char RSTorCookieNotRegular[] = "Tor's authentication cookie file %s is not a regular file.";
// %s: the file; %d: its size.
inline constexpr char RSTorCookieWrongSize[] =
    "Tor's authentication cookie file %s holds %d bytes instead of 32.";
inline constexpr char RSTorCookiePasswordHint[] =
    " Alternatively set ControlPassword to Tor's control password.";
// %s: the control socket, then the system's reason.
inline constexpr char RSTorControlSocketDenied[] = "Cannot connect to Tor's control socket %s: %s.";
// Appended to a refusal for want of permission. %s: the group (twice), or
// the owner.
inline constexpr char RSTorGroupHint[] =
    " Members of its group %s may use it: add your user to that group (on Debian: sudo adduser $USER %s) "
    "and log in again.";
inline constexpr char RSTorOwnerHint[] = " Only its owner %s may use it.";

// ---- Tor control port: NEWNYM and the exit
inline constexpr char RSTorNewnymNotReported[] =
    "Tor did not report the switch to new circuits within %d second(s).";
// %d: the delay announced, then how long exitwatch waited.
inline constexpr char RSTorNewnymDelayTooLong[] =
    "Tor announced a delay of %d second(s), longer than its rate limit of 10 seconds allows; exitwatch "
    "waited %d second(s) and Tor did not report the switch to new circuits.";
// %s: our connection's local address; %d: the limit.
inline constexpr char RSTorStreamNotSeen[] = "Tor reported no stream from %s within %d ms.";
// %s: the stream, our local address, its status and reason.
inline constexpr char RSTorStreamFailed[] =
    "Tor's stream %s from %s ended (%s) before it was attached to a circuit.";
inline constexpr char RSTorCircuitNotListed[] =
    "Tor does not list circuit %s with its path in circuit-status.";
inline constexpr char RSTorRouterStatusNoAddress[] = "Tor's router status entry for %s has no address.";

// ---- Finding Tor, and what to do when it cannot be reached
// %s: the address, then the system's reason.
inline constexpr char RSTorControlCannotConnect[] = "Cannot connect to Tor's control port at %s: %s.";
inline constexpr char RSTorSocksCannotConnect[] = "Cannot connect to Tor's SOCKS port at %s: %s.";
// %s: every address tried, each with its reason ("A (why), B (why) or C (why)").
inline constexpr char RSTorControlNotFound[] = "Cannot connect to Tor's control port at %s.";
inline constexpr char RSTorSocksNotFound[] = "Cannot connect to Tor's SOCKS port at %s.";
// %s: an address, then why it could not be used.
inline constexpr char RSTorTriedAddress[] = "%s (%s)";
inline constexpr char RSTorTriedSeparator[] = ", ";
inline constexpr char RSTorTriedLast[] = " or ";
// %d: the limit.
inline constexpr char RSTorConnectNoAnswer[] = "no answer within %d ms";
inline constexpr char RSTorControlFix[] =
    " Is Tor running? Debian's tor listens on unix:/run/tor/control; Tor Browser on 127.0.0.1:9151. Set "
    "TorControlAddress to choose.";
inline constexpr char RSTorSocksFix[] =
    " Is Tor running? Debian's tor listens on 127.0.0.1:9050; Tor Browser on 127.0.0.1:9150. Set "
    "TorSocksAddress to choose.";
// %d: Tor's progress in per cent; %s: its summary.
inline constexpr char RSTorNotBootstrapped[] =
    "Tor is not connected to the Tor network yet (bootstrapped %d%%: %s).";

// ---- Settings
inline constexpr char RSSettingsFileTooOpen[] =
    "Settings file %s holds a secret but can be read by group or others, so it is refused. Run "
    "\"chmod 600 %s\" to fix it.";
inline constexpr char RSSettingsFileWritableByOthers[] =
    "Settings file %s can be written by group or others, who could so choose where exitwatch connects "
    "and sends the token, so it is refused. Run \"chmod 600 %s\" to fix it.";
// %s: the file; %d: the limit in KiB.
inline constexpr char RSSettingsFileTooLarge[] =
    "Settings file %s is larger than %d KiB, so it is refused. Its settings take a few lines of "
    "Key=Value.";
inline constexpr char RSSettingsFileUnreadable[] = "Cannot read settings file %s: %s.";
inline constexpr char RSSettingsFileNotRegular[] = "Settings file %s is not a regular file.";
inline constexpr char RSSettingsFileForeignOwner[] =
    "Settings file %s belongs to another user, so it is refused. Replace it with a file of your own.";
inline constexpr char RSControlPasswordBadCharacter[] =
    "ControlPassword from %s contains a CR, LF or NUL character, which the Tor control protocol cannot "
    "carry. Set it without them.";
// %s: the settings file; %d: the line; %s: its key, then the setting meant.
inline constexpr char RSSettingsUnknownKey[] =
    "settings file %s, line %d: '%s' is not a setting, so the line is ignored.";
inline constexpr char RSSettingsUnknownKeyMeant[] =
    "settings file %s, line %d: '%s' is not a setting, so the line is ignored. Did you mean %s?";
inline constexpr char RSSettingsKeyCase[] =
    "settings file %s, line %d: '%s' is not a setting, so the line is ignored. Keys are case-sensitive: "
    "write %s.";
inline constexpr char RSSettingSourceEnvironment[] = "the environment variable %s";
inline constexpr char RSSettingSourceFile[] = "settings file %s";

// ---- Tor addresses
// %s: the setting, where it came from, what is wrong, the forms it may take.
inline constexpr char RSTorAddressInvalid[] = "%s from %s %s. Write it as %s.";
inline constexpr char RSTorAddressFormControl[] =
    "host:port (for example 127.0.0.1:9051 or [::1]:9051) or as unix:/path (for example "
    "unix:/run/tor/control)";
inline constexpr char RSTorAddressFormSocks[] = "host:port (for example 127.0.0.1:9050 or [::1]:9050)";
inline constexpr char RSTorAddressEmpty[] = "is empty";
inline constexpr char RSTorAddressNoPort[] = "has no port";
inline constexpr char RSTorAddressBadPort[] = "has a port that is not a number from 1 to 65535";
inline constexpr char RSTorAddressBadHost[] =
    "has no usable host (an IPv4 address, an IPv6 address in brackets, or a host name)";
inline constexpr char RSTorAddressSocketNotAllowed[] =
    "names a socket, but exitwatch reaches Tor's SOCKS port over TCP only";
inline constexpr char RSTorAddressSocketNotAbsolute[] = "names a socket path that does not start with /";
inline constexpr char RSTorAddressSocketTooLong[] = "names a socket path longer than %d bytes";

// ---- exitwatch, the window program: panel 0 while a command runs
inline constexpr char RSWindowChecking[] = "Checking\u2026";
inline constexpr char RSWindowRenewing[] = "Renewing\u2026";

// ---- exitwatch, the window program: its arguments
inline constexpr char RSWindowVersion[] = "exitwatch %s";
// %s: the argument.
inline constexpr char RSWindowUnknownArgument[] =
    "exitwatch: unknown argument '%s'\nTry 'exitwatch --help'.\n";
inline constexpr char RSWindowHelp[] =
    "Usage: exitwatch\n"
    "       exitwatch --help | --version\n"
    "\n"
    "Opens a window beside the local Tor daemon: \"check\" shows where the current\n"
    "Tor exit is, \"change tor exit node\" asks Tor for new circuits.\n"
    "\n"
    "Options:\n"
    "  --help      Show this text.\n"
    "  --version   Show the version.\n"
    "\n"
    "Settings come from environment variables (EXITWATCH_...), else from\n"
    "$XDG_CONFIG_HOME/exitwatch/settings.ini; see exitwatch(1). For scripts and\n"
    "terminals: exitwatch-cli.\n";

// ---- exitwatch-cli
inline constexpr char RSCliVersion[] = "exitwatch-cli %s";
// %s: the usage problem.
inline constexpr char RSCliUsageError[] = "exitwatch-cli: %s\nTry 'exitwatch-cli --help'.\n";
inline constexpr char RSCliError[] = "exitwatch-cli: %s\n";
inline constexpr char RSCliWarning[] = "exitwatch-cli: warning: %s\n";
// %s: the system's reason.
inline constexpr char RSCliWriteFailed[] = "exitwatch-cli: cannot write the result to standard output: %s.\n";
inline constexpr char RSCliNoCommand[] = "no command given";
inline constexpr char RSCliUnknownCommand[] = "unknown command '%s'";
inline constexpr char RSCliUnknownOption[] = "unknown option '%s'";
inline constexpr char RSCliExtraArgument[] = "unexpected argument '%s'";
inline constexpr char RSCliOptionNeedsValue[] = "option %s needs a value";
inline constexpr char RSCliOptionTakesNoValue[] = "option %s takes no value";
// %s: the option, then the command.
inline constexpr char RSCliOptionNotForCommand[] = "option %s does not go with %s";
inline constexpr char RSCliRoundsWithoutConfirm[] = "--rounds goes with --confirm only";
// %d: the largest number; %s: what was given.
inline constexpr char RSCliBadRounds[] = "--rounds needs a whole number from 1 to %d, not '%s'";
inline constexpr char RSCliSwitchedAtOnce[] = "Tor switched to new circuits at once.";
inline constexpr char RSCliSwitchedAfterDelay[] =
    "Tor switched to new circuits after delaying by %d second(s).";
inline constexpr char RSCliDelaying[] =
    "Tor is delaying by %d second(s): it takes at most one switch every 10 seconds. Waiting for the switch.";
// %s: the address found.
inline constexpr char RSCliFoundControl[] =
    "exitwatch-cli: TorControlAddress is not set; using Tor's control port at %s.\n";
inline constexpr char RSCliFoundSocks[] =
    "exitwatch-cli: TorSocksAddress is not set; using Tor's SOCKS port at %s.\n";
// ---- exitwatch-cli: check and renew --confirm
// %s: why (a failure's message).
inline constexpr char RSCliTorViewUnknown[] = "exitwatch-cli: Tor's view of the exit is unknown: %s\n";
// %s: nickname, fingerprint, address, then one of the country texts below.
inline constexpr char RSCliTorView[] = "Tor's view of the exit: %s ($%s) at %s, %s";
// %s: Tor's country code, in capitals.
inline constexpr char RSCliTorCountry[] = "country %s in Tor's GeoIP data";
inline constexpr char RSCliTorCountryUnknown[] = "no country in Tor's GeoIP data";
inline constexpr char RSCliTorNoGeoIP[] = "no country (Tor has no GeoIP data loaded)";
// %s: the warning (RSCountriesDiffer).
inline constexpr char RSCliCountriesDiffer[] = "exitwatch-cli: warning: %s\n";
// %s: the service's country.
inline constexpr char RSCliCountryNotACode[] =
    "exitwatch-cli: the geolocation service's country '%s' is not a two-letter code, so it is not "
    "compared with Tor's.\n";
// %d: the round; %s: the renewal's text, then the location.
inline constexpr char RSCliRound[] = "Round %d: %s Now: %s\n";
// %s: a location line (RSCliLocationLine...).
inline constexpr char RSCliBefore[] = "Before: %s\n";
inline constexpr char RSCliAfter[] = "After:  %s\n";
// %s: city, country; then nickname and address, or the service's address.
inline constexpr char RSCliLocationViaExit[] = "%s, %s via exit %s at %s";
inline constexpr char RSCliLocationAtAddress[] = "%s, %s at %s";
inline constexpr char RSCliLocationOnly[] = "%s, %s";
// %d: the rounds.
inline constexpr char RSCliExitChanged[] = "The exit changed after %d round(s).\n";
inline constexpr char RSCliExitNotChanged[] = "The exit did not change in %d round(s).\n";
inline constexpr char RSCliHelp[] =
    "Usage: exitwatch-cli [--json] COMMAND [OPTIONS]\n"
    "       exitwatch-cli --help | --version\n"
    "\n"
    "Talks to the local Tor daemon: its SOCKS port and its control port. Where\n"
    "TorControlAddress is not set, the first of unix:/run/tor/control,\n"
    "127.0.0.1:9051 and 127.0.0.1:9151 that accepts a connection is used; where\n"
    "TorSocksAddress is not set, the SOCKS port of that Tor, else the first of\n"
    "127.0.0.1:9050 and 127.0.0.1:9150 that accepts one. A note says which.\n"
    "\n"
    "Commands:\n"
    "  check               Say where the Tor exit is (the window's check).\n"
    "                      Without GeoServiceHost (the default): a probe stream\n"
    "                      through Tor to ExitProbeAddress sends nothing, Tor's\n"
    "                      control port names the exit it was attached to, and\n"
    "                      the exit's address is looked up in a local city\n"
    "                      database (GeoDatabaseFile) or Tor's GeoIP data; this\n"
    "                      needs the control port. With GeoServiceHost: ask the\n"
    "                      geolocation service, through Tor. When the control port\n"
    "                      can be used, also show Tor's own view of the exit of\n"
    "                      that very request: nickname, fingerprint, address and\n"
    "                      Tor's country from its GeoIP data; warn when Tor's\n"
    "                      country and the service's differ (two-letter codes\n"
    "                      only; a name is not compared). GeoIP databases often\n"
    "                      disagree, and over plain http the exit could also\n"
    "                      have forged the answer, which travels through the\n"
    "                      exit it describes; Tor's view cannot be forged that\n"
    "                      way. A control port that cannot be used is no\n"
    "                      failure: the note says that Tor's view is unknown.\n"
    "                      When the service fails after the request reached\n"
    "                      Tor, Tor's view is still shown.\n"
    "  renew               Ask Tor for new circuits (SIGNAL NEWNYM) and wait until\n"
    "                      Tor reports the switch. Says whether Tor switched at once\n"
    "                      or is delaying it: Tor switches at most once every 10\n"
    "                      seconds.\n"
    "  renew --confirm [--rounds N]\n"
    "                      Check, renew, wait for the switch and check again\n"
    "                      through a fresh connection, until the exit differs from\n"
    "                      the first one, at most N rounds (default 3, at most\n"
    "                      100). New circuits need not mean a new exit. The exits\n"
    "                      are compared by Tor's address of the exit when both\n"
    "                      checks know Tor's view, else by the service's \"ip\",\n"
    "                      else by city and country.\n"
    "  renew --country CC[,CC...] [--confirm [--rounds N]]\n"
    "                      Set Tor's ExitNodes to those countries (ISO 3166-1\n"
    "                      codes, such as DE,NL; StrictNodes stays as it is),\n"
    "                      then renew. With --confirm, check after each renewal\n"
    "                      until Tor's own GeoIP data puts the exit in one of\n"
    "                      them, at most N rounds. Needs Tor's GeoIP data.\n"
    "  renew --any-country Reset Tor's ExitNodes to its default (any exit), then\n"
    "                      renew.\n"
    "                      Both change Tor's running configuration, not torrc\n"
    "                      (nothing is saved). The change affects every\n"
    "                      program that uses this Tor, until Tor restarts or\n"
    "                      reloads.\n"
    "  watch [--every SECONDS] [--renew-every SECONDS] [--count N]\n"
    "                      Check every SECONDS (default 60, at least 10) and\n"
    "                      print one line per check: its time (RFC 3339, UTC),\n"
    "                      the location and whether the exit changed since the\n"
    "                      last line (compared as renew --confirm compares).\n"
    "                      With --renew-every, also renew at that interval (at\n"
    "                      least 10 seconds: Tor switches at most once every 10)\n"
    "                      and check right after. A check that fails prints its\n"
    "                      error and the watch goes on; Tor's CIRC events tell\n"
    "                      of a new circuit without a renewal. Ends after N\n"
    "                      checks, or at once on SIGINT or SIGTERM (exit code\n"
    "                      0), with a summary on standard error; a control port\n"
    "                      lost for good ends it with exit code 1.\n"
    "\n"
    "Options:\n"
    "  --json              Print one JSON object on standard output (watch: one\n"
    "                      per line, JSON Lines).\n"
    "  --confirm           With renew: check that the exit changed (see above).\n"
    "  --rounds N          With renew --confirm: at most N renewals.\n"
    "  -h, --help          Show this text.\n"
    "  -V, --version       Show the version.\n"
    "  --                  End the options: what follows is not one.\n"
    "\n"
    "Results go to standard output, messages and errors to standard error. With\n"
    "--json, standard output holds one JSON object and nothing else:\n"
    "  check:       \"source\" (\"service\", \"database\" or \"tor-geoip\"), \"city\",\n"
    "               \"country\", \"region\" and \"country_name\" (when known),\n"
    "               \"database\": {\"name\", \"date\"} (when one was read), \"ip\"\n"
    "               (when the service gave one); when\n"
    "               Tor's view is known \"tor\": {\"nickname\", \"fingerprint\",\n"
    "               \"address\", \"country\" (Tor's, lower case, \"??\" when it has\n"
    "               none for the address, null without GeoIP data)} and, when\n"
    "               both countries are codes, \"countries_differ\"; else\n"
    "               \"tor_error\" (why Tor's view is unknown)\n"
    "  check, renew and renew --confirm: \"tor_control\" and \"tor_socks\" (the\n"
    "               addresses of Tor's ports that were found because\n"
    "               TorControlAddress and TorSocksAddress are not set; only\n"
    "               those found)\n"
    "  renew:       \"switched\" (true once Tor reported the switch) and\n"
    "               \"delay_seconds\" (the delay Tor announced, 0 for none)\n"
    "  renew --confirm: \"changed\" (true or false), \"rounds\" (renewals made),\n"
    "               \"compared_by\" (\"tor_address\", \"ip\" or \"location\"),\n"
    "               \"before\" and \"after\" (each shaped like check's object)\n"
    "  renew --country, --any-country: renew's fields and \"countries\" (the\n"
    "               codes, none for any); with --confirm also \"rounds\",\n"
    "               \"in_countries\" (true or false) and \"after\" (the last check)\n"
    "  watch:       per line, check's object with \"time\", \"changed\",\n"
    "               \"compared_by\" (after the first), \"renewed\" (true after a\n"
    "               renewal, with \"delay_seconds\"), \"circuit\" and \"new_circuit\";\n"
    "               a failed check's line: \"time\", \"changed\", \"renewed\" and\n"
    "               \"error\"\n"
    "  any failure: \"error\" (the message); renew also gives \"switched\": false\n"
    "               and \"delay_seconds\" when Tor took the request but did not\n"
    "               report the switch in time; check also gives \"tor\" or\n"
    "               \"tor_error\" when the request reached Tor\n"
    "The output never holds the control password or Tor's cookie.\n"
    "\n"
    "Settings (environment variable, else $XDG_CONFIG_HOME/exitwatch/settings.ini;\n"
    "a key of the file that names no setting gets a warning):\n"
    "  TorSocksAddress     EXITWATCH_TOR_SOCKS_ADDRESS     not set: looked for (see\n"
    "                      above; Tor Browser: 127.0.0.1:9150)\n"
    "  TorControlAddress   EXITWATCH_TOR_CONTROL_ADDRESS   not set: looked for;\n"
    "                      unix:/path for a control socket (Debian's tor:\n"
    "                      unix:/run/tor/control; Tor Browser: 127.0.0.1:9151)\n"
    "  ControlPassword     EXITWATCH_CONTROL_PASSWORD      empty (the default): log\n"
    "                      in with Tor's cookie, or without a login where Tor\n"
    "                      needs none\n"
    "  GeoServiceHost      EXITWATCH_GEO_SERVICE_HOST      the service (check)\n"
    "  GeoServiceToken     EXITWATCH_GEO_SERVICE_TOKEN     its access token\n"
    "  GeoServiceScheme    EXITWATCH_GEO_SERVICE_SCHEME    http (the default, port 80)\n"
    "                      or https (port 443; recommended: the token and the\n"
    "                      answer are then protected from the Tor exit)\n"
    "  GeoServiceCAFile    EXITWATCH_GEO_SERVICE_CA_FILE   for https: a PEM file\n"
    "                      of the authorities to trust; empty (the default):\n"
    "                      the system's certificate store\n"
    "  ExitProbeAddress    EXITWATCH_EXIT_PROBE_ADDRESS    where the probe goes\n"
    "                      without a service; default check.torproject.org:443\n"
    "  GeoDatabaseFile     EXITWATCH_GEO_DATABASE_FILE     a MaxMind-format city\n"
    "                      database (.mmdb); empty (the default): the first of\n"
    "                      /var/lib/GeoIP/GeoLite2-City.mmdb,\n"
    "                      /usr/share/GeoIP/GeoLite2-City.mmdb,\n"
    "                      /usr/share/GeoIP/dbip-city-lite.mmdb and the same\n"
    "                      names under $XDG_DATA_HOME/exitwatch/ that exists\n"
    "\n"
    "Exit codes:\n"
    "  0  done\n"
    "  1  failed\n"
    "  2  usage error\n"
    "  3  the exit did not change (renew --confirm), or is in none of the\n"
    "     countries (renew --country --confirm)\n";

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
// %s: the answer's status line.
inline constexpr char RSLocationStatusCheckToken[] = "%s (check GeoServiceToken)";
inline constexpr char RSLocationStatusRateLimited[] = "%s (the service limits requests; try again later)";
// %s: the answer's media type.
inline constexpr char RSLocationAnswerWebPage[] =
    "the service answered a web page (%s), not the JSON object with \"city\" and \"country\" that was "
    "asked for.";
inline constexpr char RSLocationAnswerNotJson[] =
    "the service answered %s, not the JSON object with \"city\" and \"country\" that was asked for.";
inline constexpr char RSJSONKindNull[] = "null";
inline constexpr char RSJSONKindBoolean[] = "boolean";
inline constexpr char RSJSONKindNumber[] = "number";
inline constexpr char RSJSONKindString[] = "string";
inline constexpr char RSJSONKindArray[] = "array";
// %d: the bound in KiB.
inline constexpr char RSLocationAnswerTooLarge[] =
    "The geolocation service's answer is larger than %d KiB; a location is well under 1 KiB.";
// %d: the check's deadline in seconds.
inline constexpr char RSLocationDeadlinePassed[] =
    "The check did not get the geolocation service's answer within %d second(s) of its start (Tor's SOCKS "
    "negotiation included), so it gave up.";
// %s: the secret's name (RSSecret...).
inline constexpr char RSLocationAnswerWithheld[] =
    "The geolocation service's answer repeats %s, so it is not shown.";
// For an exception that is not of the platform's exception tree.
inline constexpr char RSLocationUnknownFailure[] = "an error of unknown kind.";

// ---- Tor's view of the exit beside the service's answer
inline constexpr char RSTorNoNickname[] = "(no nickname)";
// %s: the exit's address, Tor's country, the service's country.
inline constexpr char RSCountriesDiffer[] =
    "Tor's GeoIP data places the exit %s in %s, but the geolocation service says %s. GeoIP databases "
    "often disagree; over plain http the exit could also have forged the service's answer.";
// The window's panel for Tor's view. %s: nickname, address, then Tor's
// country code in capitals.
inline constexpr char RSTorPanel[] = "Exit: %s at %s, %s per Tor";
// %s: nickname, address.
inline constexpr char RSTorPanelNoCountry[] = "Exit: %s at %s, no country per Tor";
// Why Tor's view is unknown, in a few words.
inline constexpr char RSTorPanelBadSetting[] = "Tor's view unknown: bad control port setting";
inline constexpr char RSTorPanelNoControlPort[] = "Tor's view unknown: no control port";
inline constexpr char RSTorPanelLoginFailed[] = "Tor's view unknown: control port login failed";
inline constexpr char RSTorPanelExitNotFound[] = "Tor's view unknown: exit not found";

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
    "it holds a colon, as a port does; the service is asked on the port of GeoServiceScheme (80 for http, "
    "443 for https)";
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
// %s: where the value came from.
inline constexpr char RSGeoServiceSchemeInvalid[] =
    "GeoServiceScheme from %s is neither http nor https. Set it to https (recommended: the token and the "
    "answer are then protected from the Tor exit) or http.";
// %s: where the value came from, then one of the reasons below.
inline constexpr char RSGeoServiceCAFileUnusable[] =
    "GeoServiceCAFile from %s cannot be used: %s. Set it to a PEM file of the authorities to trust, or "
    "leave it empty for the system's certificate store.";
// %s: the system's reason.
inline constexpr char RSCAFileCannotOpen[] = "it cannot be opened (%s)";
inline constexpr char RSCAFileCannotRead[] = "it cannot be read (%s)";
inline constexpr char RSCAFileNotRegular[] = "it is not a regular file";
// %d: the limit in KiB.
inline constexpr char RSCAFileTooLarge[] = "it is larger than %d KiB";
inline constexpr char RSCAFileNoCertificate[] = "it holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
inline constexpr char RSCAFileForeignOwner[] =
    "it belongs to another user, who could make exitwatch trust any server";
inline constexpr char RSCAFileWritableByOthers[] =
    "group or others may change it, and so make exitwatch trust any server";

// ---- The check without a geolocation service: settings
inline constexpr char RSExitProbeAddressForm[] =
    "host:port, the destination that Tor's exit is asked to reach (for example check.torproject.org:443)";
inline constexpr char RSExitProbeAddressSocket[] =
    "names a socket, but the probe's destination is reached by Tor's exit over TCP";

// ---- The city database
// %s: where the setting came from (RSSettingSource...), then one of the
// reasons below.
inline constexpr char RSGeoDatabaseFileUnusable[] =
    "GeoDatabaseFile from %s cannot be used: %s. Set it to a city database in the MaxMind format (.mmdb), "
    "or leave it empty to use the first of the usual places that holds one.";
// %s: the database's path (a usual place, not a setting's value), then one
// of the reasons below.
inline constexpr char RSGeoDatabaseFoundUnusable[] =
    "The city database %s cannot be used: %s. Correct or remove it, or set GeoDatabaseFile to another "
    "city database in the MaxMind format (.mmdb).";
// %s: the system's reason.
inline constexpr char RSGeoDatabaseCannotOpen[] = "it cannot be opened (%s)";
inline constexpr char RSGeoDatabaseCannotRead[] = "it cannot be read (%s)";
inline constexpr char RSGeoDatabaseNotRegular[] = "it is not a regular file";
inline constexpr char RSGeoDatabaseForeignOwner[] =
    "it belongs to another user, who could make exitwatch place the exit anywhere";
inline constexpr char RSGeoDatabaseWritableByOthers[] =
    "group or others may change it, and so make exitwatch place the exit anywhere";
inline constexpr char RSGeoDatabaseEmpty[] = "it is empty";
// %d: the limit in MiB.
inline constexpr char RSGeoDatabaseTooLarge[] = "it is larger than %d MiB, more than any city database";
// %s: libmaxminddb's reason.
inline constexpr char RSGeoDatabaseNotReadable[] =
    "it is not a MaxMind-format database that can be read (%s)";
// How a database is named in the failures of its lookups. %s: where the
// setting came from, or the path of the usual place.
inline constexpr char RSGeoDatabaseFromSetting[] = "the city database of GeoDatabaseFile from %s";
inline constexpr char RSGeoDatabaseAtPlace[] = "the city database %s";
// %s: the address, the database (one of the two above), the reason.
inline constexpr char RSGeoDatabaseLookupFailed[] = "Looking up %s in %s failed: %s.";
// %s: the path of the value in the entry, such as city.names.en.
inline constexpr char RSGeoDatabaseNotText[] = "its %s is not text";
inline constexpr char RSGeoDatabaseBadAddress[] = "it is not an IP address";

// ---- Country names (iso-codes)
// %s: the file, then why.
inline constexpr char RSCountryNamesUnusable[] = "The table of country names %s cannot be used: %s.";
inline constexpr char RSCountryNamesTooLarge[] = "it is larger than %d MiB";
inline constexpr char RSCountryNamesNotTable[] =
    "it is not iso-codes' table (an object whose \"3166-1\" is an array of objects with \"alpha_2\" and "
    "\"name\")";

// ---- The check without a geolocation service
// "Location: city, country" with what is unknown in words.
inline constexpr char RSLocationCityUnknown[] = "city unknown";
inline constexpr char RSLocationCountryUnknown[] = "country unknown";
// The second line of the box: where the location came from. %s: the
// database's name, then its build date.
inline constexpr char RSLocationFromDatabase[] = "from Tor's directory and the local database %s, %s";
inline constexpr char RSLocationFromTorGeoIP[] = "from Tor's GeoIP data";
// %s: why the control port cannot be used (a failure's message).
inline constexpr char RSLocalModeNeedsControlPort[] =
    "Without a geolocation service (GeoServiceHost is empty) the check asks Tor's control port which exit "
    "it chose, but the control port cannot be used: %s Give Tor a control port (ControlPort 9051 in torrc, "
    "or Debian's control socket with TorControlAddress=unix:/run/tor/control) and set TorControlAddress "
    "and ControlPassword to reach it, or set GeoServiceHost to a geolocation service.";
// %s: the exit's address, the database's country, the service's country.
inline constexpr char RSDatabaseCountryDiffers[] =
    "The local city database places the exit %s in %s, but the geolocation service says %s. Databases "
    "often disagree; over plain http the exit could also have forged the service's answer.";
// %s: why the city database could not be used beside the service.
inline constexpr char RSCliDatabaseNotUsed[] = "exitwatch-cli: the local city database was not used: %s\n";

// ---- exitwatch-cli watch
// %s: the option; %d: the least and the most seconds; %s: what was given.
inline constexpr char RSCliBadSeconds[] = "%s needs a whole number of seconds from %d to %d, not '%s'";
// %s: what was given.
inline constexpr char RSCliRenewTooOften[] =
    "--renew-every cannot be under 10 seconds, not '%s': Tor switches to new circuits at most once every "
    "10 seconds and delays any renewal that comes sooner";
// %d: the most; %s: what was given.
inline constexpr char RSCliBadCount[] = "--count needs a whole number from 1 to %d, not '%s'";
// %s: the check's time (RFC 3339), then its location line or its failure.
inline constexpr char RSCliWatchLine[] = "%s %s\n";
inline constexpr char RSCliWatchLineChanged[] = "%s %s; the exit changed\n";
inline constexpr char RSCliWatchLineNotChanged[] = "%s %s; the exit did not change\n";
// %s: the renewal's text (RSCliSwitched...).
inline constexpr char RSCliWatchRenewed[] = "exitwatch-cli: renewed: %s\n";
// %s: the circuit of this check, then the last check's.
inline constexpr char RSCliWatchNewCircuit[] =
    "exitwatch-cli: Tor put this check on a new circuit (%s; the last check's was %s) without a renewal.\n";
// %s: the circuit of this check, the last check's, then Tor's reason.
inline constexpr char RSCliWatchNewCircuitClosed[] =
    "exitwatch-cli: Tor put this check on a new circuit (%s) without a renewal: the last check's circuit "
    "(%s) closed (%s).\n";
// %d: the checks, the exit's changes, the failures.
inline constexpr char RSCliWatchSummary[] =
    "exitwatch-cli: watch ended after %d check(s): %d change(s) of the exit, %d failure(s)\n";
// %d: the attempts; %s: the last failure's message.
inline constexpr char RSCliWatchControlLost[] =
    "Tor's control port was lost and could not be reached again in %d attempt(s): %s";
inline constexpr char RSCliWatchStopped[] = "the watch was stopped";
// %s: the system's reason.
inline constexpr char RSCliWatchNoSignalPipe[] = "cannot prepare for SIGINT and SIGTERM: %s";

// ---- exitwatch-cli renew --country, --any-country
// %s: what was given.
inline constexpr char RSCliBadCountryList[] =
    "--country needs ISO 3166-1 two-letter country codes separated by commas, such as DE,NL, not '%s'";
// %s: the code.
inline constexpr char RSCliUnknownCountry[] = "'%s' is not an ISO 3166-1 country code";
// %d: the most codes.
inline constexpr char RSCliTooManyCountries[] = "--country takes at most %d country codes";
// %s: why the table could not be read.
inline constexpr char RSCliCountryTableUnreadable[] = "the country codes cannot be checked: %s";
inline constexpr char RSCliCountryTableMissing[] =
    "the country codes cannot be checked: Debian's iso-codes table "
    "(/usr/share/iso-codes/json/iso_3166-1.json) is not installed";
// %s: Tor's reply.
inline constexpr char RSTorNoGeoIPForCountries[] =
    "Tor has no GeoIP data loaded, so it cannot choose exits by country; nothing was changed. Install "
    "Debian's tor-geoipdb (or set GeoIPFile in torrc) and restart Tor. Tor said: %s";
// %s: the ExitNodes value.
inline constexpr char RSCliExitNodesSet[] =
    "exitwatch-cli: note: ExitNodes is now %s in Tor's running configuration, not in torrc (nothing is "
    "saved); this affects every program that uses this Tor, until Tor restarts or reloads torrc, or "
    "'exitwatch-cli renew --any-country' resets it.\n";
inline constexpr char RSCliExitNodesReset[] =
    "exitwatch-cli: note: ExitNodes is reset to Tor's default (any country) in its running "
    "configuration, not in torrc (nothing is saved); this affects every program that uses this Tor.\n";
// %d: the rounds; %s: the codes.
inline constexpr char RSCliExitInCountries[] = "The exit is in %s after %d round(s).\n";
inline constexpr char RSCliExitNotInCountries[] = "The exit is not in %s after %d round(s).\n";
