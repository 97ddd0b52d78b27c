#include "Settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "AppResourceStrings.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"

namespace {

// One setting's two names: FKey is looked up in the settings file, with its case as written here,
// and FVariable in the environment.
struct TSettingSpec {
  const char* FKey;
  const char* FVariable;
};

constexpr TSettingSpec KControlPassword{"ControlPassword", "EXITWATCH_CONTROL_PASSWORD"};
constexpr TSettingSpec KGeoServiceHost{"GeoServiceHost", "EXITWATCH_GEO_SERVICE_HOST"};
constexpr TSettingSpec KGeoServiceToken{"GeoServiceToken", "EXITWATCH_GEO_SERVICE_TOKEN"};
constexpr TSettingSpec KGeoServiceScheme{"GeoServiceScheme", "EXITWATCH_GEO_SERVICE_SCHEME"};
constexpr TSettingSpec KGeoServiceCAFile{"GeoServiceCAFile", "EXITWATCH_GEO_SERVICE_CA_FILE"};
constexpr TSettingSpec KTorSocksAddress{"TorSocksAddress", "EXITWATCH_TOR_SOCKS_ADDRESS"};
constexpr TSettingSpec KTorControlAddress{"TorControlAddress", "EXITWATCH_TOR_CONTROL_ADDRESS"};
constexpr TSettingSpec KExitProbeAddress{"ExitProbeAddress", "EXITWATCH_EXIT_PROBE_ADDRESS"};
constexpr TSettingSpec KGeoDatabaseFile{"GeoDatabaseFile", "EXITWATCH_GEO_DATABASE_FILE"};

// The keys whose values must not be readable by anyone but the owner.
constexpr const char* KSecretKeys[] = {"ControlPassword", "GeoServiceToken"};

// Drops blanks and tabs at both ends; a text of nothing else gives the empty string, which is how
// ParseSettings recognises a blank line.
std::string Trim(const std::string& AText) {
  size_t LBegin = AText.find_first_not_of(" \t");
  if (LBegin == std::string::npos) return std::string();
  size_t LEnd = AText.find_last_not_of(" \t");
  return AText.substr(LBegin, LEnd - LBegin + 1);
}

// Quotes a path for the shell command that the refusal message suggests.
std::string ShellWord(const std::string& APath) {
  // Only a path made wholly of these characters goes out bare; a space, a quote or a dollar sign,
  // for example, brings on the quoting below.
  if (APath.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
      std::string::npos)
    return APath;
  std::string LQuoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the path closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : APath) LQuoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return LQuoted + "'";
}

std::string HomeDirectory() {
  const char* LHome = std::getenv("HOME");
  // A HOME that is set but empty counts as unset, and the user database is asked instead.
  if (LHome && *LHome) return LHome;
  struct passwd LEntry;
  struct passwd* LResult = nullptr;
  char LBuffer[4096];
  // getpwuid_r also returns 0 when the user has no entry, and LResult is then null, hence the
  // separate test. The entry's strings lie in LBuffer, so the directory is copied into the
  // returned string before the buffer goes.
  if (getpwuid_r(getuid(), &LEntry, LBuffer, sizeof(LBuffer), &LResult) == 0 && LResult && LResult->pw_dir)
    return LResult->pw_dir;
  return std::string();
}

enum class TReadOutcome { roRead, roFailed, roTooLarge };

// Reads AFile to its end into VData, but never more than ALimit bytes:
// roTooLarge when there is more (a file may grow after its size was looked
// at); roFailed, with errno telling why, when a read fails.
TReadOutcome ReadToEnd(int AFile, size_t ALimit, std::string& VData) {
  char LBuffer[16384];
  for (;;) {
    const size_t LWanted = std::min(sizeof(LBuffer), ALimit + 1 - VData.size());
    const ssize_t LRead = read(AFile, LBuffer, LWanted);
    if (LRead == 0) return TReadOutcome::roRead;
    if (LRead < 0) {
      if (errno == EINTR) continue;
      return TReadOutcome::roFailed;
    }
    VData.append(LBuffer, static_cast<size_t>(LRead));
    if (VData.size() > ALimit) return TReadOutcome::roTooLarge;
  }
}

std::map<std::string, std::string> ParseSettings(const std::string& AData) {
  std::map<std::string, std::string> LValues;
  size_t LStart = 0;
  while (LStart < AData.size()) {
    size_t LEnd = AData.find('\n', LStart);
    // The last line may lack its line feed. LStart then becomes size + 1, which ends the loop.
    if (LEnd == std::string::npos) LEnd = AData.size();
    std::string LLine = AData.substr(LStart, LEnd - LStart);
    LStart = LEnd + 1;
    // Files written on other systems end their lines with CR LF.
    if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
    std::string LTrimmed = Trim(LLine);
    // Section headers are skipped, not remembered, so a key means the same under whatever section
    // it stands.
    if (LTrimmed.empty() || LTrimmed[0] == '#' || LTrimmed[0] == ';' || LTrimmed[0] == '[') continue;
    size_t LEqual = LTrimmed.find('=');
    if (LEqual == std::string::npos) continue;
    // The split is at the first '=', so a value may contain more of them: "Key = a=b" stores "a=b"
    // under "Key". Assigning through the index is what lets a later line replace an earlier one.
    LValues[Trim(LTrimmed.substr(0, LEqual))] = Trim(LTrimmed.substr(LEqual + 1));
  }
  return LValues;
}

// The settings file's values; empty when there is no file.
std::map<std::string, std::string> ReadSettingsFile(const std::string& AName) {
  if (AName.empty()) return {};
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer before the
  // check below could refuse it. A regular file reads as usual.
  int LFile = open(AName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (LFile < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw ESettingsError(FormatArgs(RSSettingsFileUnreadable, AName, std::strerror(errno)));
  }
  TScopeGuard LClose([LFile] { close(LFile); });
  // The checks look at the file that was opened, not at whatever the name
  // points to a moment later.
  struct stat LStat;
  if (fstat(LFile, &LStat) != 0)
    throw ESettingsError(FormatArgs(RSSettingsFileUnreadable, AName, std::strerror(errno)));
  if (!S_ISREG(LStat.st_mode)) throw ESettingsError(FormatArgs(RSSettingsFileNotRegular, AName));
  // Its owner chooses where the commands connect and could send them (and
  // the token from the environment) to a host of their own.
  if (LStat.st_uid != geteuid() && LStat.st_uid != 0)
    throw ESettingsError(FormatArgs(RSSettingsFileForeignOwner, AName));
  // So does whoever else may write it, whether or not it holds a secret: it
  // chooses the ports, the service, its scheme and the authorities trusted,
  // and so where the token goes.
  if ((LStat.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw ESettingsError(FormatArgs(RSSettingsFileWritableByOthers, AName, ShellWord(AName)));
  // Its settings take a few lines; a huge file would only cost time and
  // memory, and is refused before it is read.
  const auto LTooLarge = [&] {
    return ESettingsError(FormatArgs(RSSettingsFileTooLarge, AName, int(KMaxSettingsFileSize / 1024)));
  };
  if (LStat.st_size > static_cast<off_t>(KMaxSettingsFileSize)) throw LTooLarge();
  std::string LData;
  switch (ReadToEnd(LFile, KMaxSettingsFileSize, LData)) {
    case TReadOutcome::roRead:
      break;
    case TReadOutcome::roFailed:
      throw ESettingsError(FormatArgs(RSSettingsFileUnreadable, AName, std::strerror(errno)));
    case TReadOutcome::roTooLarge:
      throw LTooLarge();
  }
  std::map<std::string, std::string> LValues = ParseSettings(LData);
  if ((LStat.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    for (const char* LKey : KSecretKeys) {
      auto it = LValues.find(LKey);
      if (it != LValues.end() && !it->second.empty())
        throw ESettingsError(FormatArgs(RSSettingsFileTooOpen, AName, ShellWord(AName)));
    }
  }
  return LValues;
}

// One reading of the settings file: its name, and its values or why it was
// refused.
struct TSettingsSnapshot {
  std::string FFileName;
  std::map<std::string, std::string> FValues;
  std::exception_ptr FRefusal;
};

// The open TSettingsScopes of this thread, and the reading of the
// outermost one once a setting has needed the file.
thread_local int GScopeDepth = 0;
thread_local std::optional<TSettingsSnapshot> GSnapshot;

// AKey's value in the settings file (none when the file does not set it),
// and in VFileName the file's name: from the scope's reading, made now if
// this is its first read; without a scope, read now.
std::optional<std::string> FileSetting(const char* AKey, std::string& VFileName) {
  std::map<std::string, std::string> LRead;
  const std::map<std::string, std::string>* LValues = &LRead;
  if (GScopeDepth == 0) {
    VFileName = SettingsFileName();
    LRead = ReadSettingsFile(VFileName);
  } else {
    if (!GSnapshot) {
      TSettingsSnapshot LSnapshot;
      LSnapshot.FFileName = SettingsFileName();
      // A refusal is part of the reading: every later read of the command
      // gives it again instead of opening the file once more.
      try {
        LSnapshot.FValues = ReadSettingsFile(LSnapshot.FFileName);
      } catch (const ESettingsError&) {
        LSnapshot.FRefusal = std::current_exception();
      }
      GSnapshot = std::move(LSnapshot);
    }
    VFileName = GSnapshot->FFileName;
    if (GSnapshot->FRefusal) std::rethrow_exception(GSnapshot->FRefusal);
    LValues = &GSnapshot->FValues;
  }
  auto it = LValues->find(AKey);
  if (it == LValues->end()) return std::nullopt;
  return it->second;
}

// The setting's value, none when neither the environment nor the file sets
// it, and in ASource where it came from (for messages).
std::optional<std::string> ReadSetting(const TSettingSpec& ASpec, std::string& ASource) {
  if (const char* LValue = std::getenv(ASpec.FVariable)) {
    ASource = FormatArgs(RSSettingSourceEnvironment, ASpec.FVariable);
    return LValue;
  }
  std::string LName;
  std::optional<std::string> LValue = FileSetting(ASpec.FKey, LName);
  ASource = FormatArgs(RSSettingSourceFile, LName);
  return LValue;
}

constexpr size_t KMaxHostNameLength = 253;
constexpr size_t KMaxLabelLength = 63;

// Plain ranges instead of std::isalnum, whose answer depends on the locale and which is undefined
// for negative char values.
bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Why AText is no host name, or null when it is one: the one rule for the
// host names of every setting. The characters are looked at first, as they
// say best what was given instead (a URL, a host with a port...).
const char* HostNameFault(const std::string& AText) {
  if (AText.find("://") != std::string::npos) return RSHostNameHasScheme;
  if (AText.find('@') != std::string::npos) return RSHostNameHasUserInfo;
  for (char c : AText) {
    const auto u = static_cast<unsigned char>(c);
    // A tab is left for the blank test below, which describes it better than "control character"
    // would.
    if (c != '\t' && (u < 0x20 || u == 0x7F)) return RSHostNameHasControl;
  }
  if (AText.find_first_of(" \t") != std::string::npos) return RSHostNameHasBlank;
  if (AText.find_first_of("/?#") != std::string::npos) return RSHostNameHasPath;
  if (AText.find(':') != std::string::npos) return RSHostNameHasPort;
  for (char c : AText)
    if (!IsAsciiLetterOrDigit(c) && c != '-' && c != '.') return RSHostNameBadCharacter;
  size_t LStart = 0;
  // Walks the labels between the dots. "a..b" gives a second label of length 0, and so does the
  // end of "a." after its trailing dot; both are refused, as is an empty text.
  for (;;) {
    size_t LEnd = AText.find('.', LStart);
    if (LEnd == std::string::npos) LEnd = AText.size();
    const size_t LLength = LEnd - LStart;
    if (LLength == 0) return RSHostNameEmptyLabel;
    if (LLength > KMaxLabelLength) return RSHostNameLongLabel;
    // The length was found to be at least 1 above, so LEnd - 1 still lies within this label.
    if (AText[LStart] == '-' || AText[LEnd - 1] == '-') return RSHostNameHyphenAtEdge;
    if (LEnd == AText.size()) break;
    LStart = LEnd + 1;
  }
  if (AText.size() > KMaxHostNameLength) return RSHostNameTooLong;
  return nullptr;
}

// AText in the system's own text form of it (RFC 5952, as inet_ntop writes
// it) when it is an IPv6 address in one of RFC 4291's text forms, as
// inet_pton reads them; none otherwise. The library's reader of addresses
// takes every text inet_ntop writes, but not every valid form (eight
// colons, such as ::1:2:3:4:5:6:7), and it takes some that are not
// addresses (1::2:, which it reads as 1::2:0).
std::optional<std::string> IPv6AddressText(const std::string& AText) {
  // Digits, colons and the dots of an IPv4 tail only: inet_pton would read
  // no further than a NUL, and a zone (%eth0) is no part of these forms.
  if (AText.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
  in6_addr LAddress;
  if (inet_pton(AF_INET6, AText.c_str(), &LAddress) != 1) return std::nullopt;
  char LText[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &LAddress, LText, sizeof LText)) return std::nullopt;
  return std::string(LText);
}

[[noreturn]] void RefuseAddress(const std::string& AKey, const std::string& ASource, const std::string& AWhy,
                                bool ASocketAllowed, const char* AForm) {
  throw ESettingsError(FormatArgs(RSTorAddressInvalid, AKey, ASource, AWhy,
                                  AForm            ? AForm
                                  : ASocketAllowed ? RSTorAddressFormControl
                                                   : RSTorAddressFormSocks));
}

// The default takes the same path through the parser as a given value. It stands in only for a
// setting that is absent: one set to the empty string reaches ParseTorAddress as such and is
// refused there.
TTorAddress ReadAddress(const TSettingSpec& ASpec, const char* ADefault, bool ASocketAllowed) {
  std::string LSource;
  std::optional<std::string> LValue = ReadSetting(ASpec, LSource);
  return detail::ParseTorAddress(LValue ? *LValue : std::string(ADefault), ASocketAllowed, ASpec.FKey,
                                 LSource);
}

}  // namespace

TSettingsScope::TSettingsScope() {
  if (GScopeDepth++ == 0) GSnapshot.reset();
}

TSettingsScope::~TSettingsScope() {
  if (--GScopeDepth == 0) GSnapshot.reset();
}

std::string SettingsFileName() {
  // Relative values are to be ignored, as the XDG base directory rules say.
  const char* LConfig = std::getenv("XDG_CONFIG_HOME");
  std::string LBase;
  if (LConfig && LConfig[0] == '/') {
    LBase = LConfig;
  } else {
    std::string LHome = HomeDirectory();
    // Without a home directory there is no path to build; ReadSettingsFile takes the empty name as
    // no file.
    if (LHome.empty()) return std::string();
    LBase = LHome + "/.config";
  }
  return LBase + "/exitwatch/settings.ini";
}

std::string ControlPassword() {
  std::string LSource;
  std::string LValue = ReadSetting(KControlPassword, LSource).value_or(std::string());
  RefuseLineBreak<ESettingsError>(RSControlPasswordBadCharacter, LSource, LValue);
  return LValue;
}

std::string GeoServiceHost() {
  std::string LSource;
  return ReadSetting(KGeoServiceHost, LSource).value_or(std::string());
}

std::string GeoServiceToken() {
  std::string LSource;
  return ReadSetting(KGeoServiceToken, LSource).value_or(std::string());
}

TTorAddress TorSocksAddress() {
  return ReadAddress(KTorSocksAddress, detail::KDefaultTorSocksAddress, false);
}

TTorAddress TorControlAddress() {
  return ReadAddress(KTorControlAddress, detail::KDefaultTorControlAddress, true);
}

bool TorSocksAddressIsSet() {
  std::string LSource;
  return ReadSetting(KTorSocksAddress, LSource).has_value();
}

bool TorControlAddressIsSet() {
  std::string LSource;
  return ReadSetting(KTorControlAddress, LSource).has_value();
}

std::string TTorAddress::Text() const {
  if (IsSocket()) return "unix:" + SocketPath;
  // The brackets that ParseTorAddress removed are put back, so that the port's colon stays
  // distinct from the address's own.
  return (IPv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

TTorAddress detail::ParseTorAddress(const std::string& AValue, bool ASocketAllowed, const std::string& AKey,
                                    const std::string& ASource, const char* AForm,
                                    const char* ASocketRefusal) {
  auto LRefuse = [&](const std::string& AWhy) { RefuseAddress(AKey, ASource, AWhy, ASocketAllowed, AForm); };
  if (AValue.empty()) LRefuse(RSTorAddressEmpty);
  TTorAddress LAddress;
  if (AValue.compare(0, 5, "unix:") == 0) {
    if (!ASocketAllowed) LRefuse(ASocketRefusal ? ASocketRefusal : RSTorAddressSocketNotAllowed);
    LAddress.SocketPath = AValue.substr(5);
    if (LAddress.SocketPath.empty() || LAddress.SocketPath[0] != '/') LRefuse(RSTorAddressSocketNotAbsolute);
    // The system takes socket paths of limited length only.
    if (LAddress.SocketPath.size() >= sizeof(sockaddr_un::sun_path))
      LRefuse(FormatArgs(RSTorAddressSocketTooLong, int(sizeof(sockaddr_un::sun_path) - 1)));
    return LAddress;
  }
  const size_t LColon = AValue.rfind(':');
  if (LColon == std::string::npos) LRefuse(RSTorAddressNoPort);
  const std::string LPort = AValue.substr(LColon + 1);
  if (LPort.empty()) LRefuse(RSTorAddressNoPort);
  if (LPort.size() > 5 || LPort.find_first_not_of("0123456789") != std::string::npos)
    LRefuse(RSTorAddressBadPort);
  const unsigned long LNumber = std::stoul(LPort);
  if (LNumber < 1 || LNumber > 65535) LRefuse(RSTorAddressBadPort);
  LAddress.Port = static_cast<std::uint16_t>(LNumber);
  std::string LHost = AValue.substr(0, LColon);
  if (LHost.size() >= 2 && LHost.front() == '[' && LHost.back() == ']') {
    const std::optional<std::string> LIPv6 = IPv6AddressText(LHost.substr(1, LHost.size() - 2));
    if (!LIPv6) LRefuse(RSTorAddressBadHost);
    LHost = *LIPv6;
    LAddress.IPv6 = true;
  } else if (LHost.empty() || HostNameFault(LHost)) {
    // GeoServiceHost's rule, which a dotted IPv4 address passes too: a host
    // that breaks it would only fail later, at name resolution, with a
    // message that does not say how to write the setting.
    LRefuse(RSTorAddressBadHost);
  }
  LAddress.Host = LHost;
  return LAddress;
}

// ---- The geolocation settings as the request needs them

namespace {

constexpr size_t KTokenLength = 14;

// The reason why AText is no token, or null when it is one. The order settles which reason is
// given: a character that is no hexadecimal digit comes first, then upper case, then the length.
const char* TokenFault(const std::string& AText) {
  bool LUpperCase = false;
  for (char c : AText) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) continue;
    if (c >= 'A' && c <= 'F') {
      // Only noted here, so that a worse character further on is still the one reported.
      LUpperCase = true;
      continue;
    }
    return RSTokenBadCharacter;
  }
  if (LUpperCase) return RSTokenUpperCase;
  if (AText.size() < KTokenLength) return RSTokenTooShort;
  if (AText.size() > KTokenLength) return RSTokenTooLong;
  return nullptr;
}

}  // namespace

bool IsHostName(const std::string& AText) {
  return !AText.empty() && !HostNameFault(AText);
}

bool IsGeoServiceToken(const std::string& AText) {
  return !AText.empty() && !TokenFault(AText);
}

std::string CheckedGeoServiceHost() {
  std::string LSource;
  const std::string LValue = ReadSetting(KGeoServiceHost, LSource).value_or(std::string());
  // Emptiness is caught before HostNameFault, which would call it an empty label; this message
  // also names the settings file, where the value can be filled in.
  if (LValue.empty()) throw ESettingsError(FormatArgs(RSGeoServiceHostEmpty, LSource, SettingsFileName()));
  if (const char* LFault = HostNameFault(LValue))
    throw ESettingsError(FormatArgs(RSGeoServiceHostInvalid, LSource, LFault));
  return LValue;
}

std::string CheckedGeoServiceToken() {
  std::string LSource;
  const std::string LValue = ReadSetting(KGeoServiceToken, LSource).value_or(std::string());
  if (LValue.empty()) throw ESettingsError(FormatArgs(RSGeoServiceTokenEmpty, LSource, SettingsFileName()));
  // LFault is one of the fixed texts, so the message does not disclose any of the token.
  if (const char* LFault = TokenFault(LValue))
    throw ESettingsError(FormatArgs(RSGeoServiceTokenInvalid, LSource, LFault));
  return LValue;
}

namespace {

constexpr char KDefaultGeoServiceScheme[] = "http";

}  // namespace

TTrustedFileFault TrustedFileFault(const struct stat& AStat) {
  if (!S_ISREG(AStat.st_mode)) return TTrustedFileFault::tfNotRegular;
  if (AStat.st_uid != geteuid() && AStat.st_uid != 0) return TTrustedFileFault::tfForeignOwner;
  if ((AStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) return TTrustedFileFault::tfWritableByOthers;
  return TTrustedFileFault::tfNone;
}

namespace {

// Why the CA file at APath cannot be used, or the empty string when it can,
// in which case VData holds its bytes. They are read from the descriptor
// that the checks looked at: what was checked is what is trusted, whatever
// the path names a moment later.
std::string ReadCAFile(const std::string& APath, std::string& VData) {
  // O_NONBLOCK: a FIFO must be refused, not waited on.
  const int LFile = open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (LFile < 0) return FormatArgs(RSCAFileCannotOpen, std::strerror(errno));
  TScopeGuard LClose([LFile] { close(LFile); });
  struct stat LStat;
  if (fstat(LFile, &LStat) != 0) return FormatArgs(RSCAFileCannotRead, std::strerror(errno));
  switch (TrustedFileFault(LStat)) {
    case TTrustedFileFault::tfNotRegular:
      return RSCAFileNotRegular;
    case TTrustedFileFault::tfForeignOwner:
      return RSCAFileForeignOwner;
    case TTrustedFileFault::tfWritableByOthers:
      return RSCAFileWritableByOthers;
    case TTrustedFileFault::tfNone:
      break;
  }
  const std::string LTooLarge = FormatArgs(RSCAFileTooLarge, int(KMaxCAFileSize / 1024));
  if (LStat.st_size > static_cast<off_t>(KMaxCAFileSize)) return LTooLarge;
  std::string LData;
  switch (ReadToEnd(LFile, KMaxCAFileSize, LData)) {
    case TReadOutcome::roRead:
      break;
    case TReadOutcome::roFailed:
      return FormatArgs(RSCAFileCannotRead, std::strerror(errno));
    case TReadOutcome::roTooLarge:
      return LTooLarge;
  }
  // The two PEM labels that OpenSSL takes as an authority.
  if (LData.find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
      LData.find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos)
    return RSCAFileNoCertificate;
  VData = std::move(LData);
  return std::string();
}

}  // namespace

std::string CheckedGeoServiceScheme() {
  std::string LSource;
  // Lowering the case first lets "HTTPS" through as "https" and gives callers just two spellings
  // to compare with.
  const std::string LValue =
      IdLowerCase(ReadSetting(KGeoServiceScheme, LSource).value_or(KDefaultGeoServiceScheme));
  if (LValue != "http" && LValue != "https")
    throw ESettingsError(FormatArgs(RSGeoServiceSchemeInvalid, LSource));
  return LValue;
}

std::string CheckedGeoServiceCAData() {
  std::string LSource;
  const std::string LValue = ReadSetting(KGeoServiceCAFile, LSource).value_or(std::string());
  if (LValue.empty()) return LValue;
  std::string LData;
  const std::string LFault = ReadCAFile(LValue, LData);
  if (!LFault.empty()) throw ESettingsError(FormatArgs(RSGeoServiceCAFileUnusable, LSource, LFault));
  return LData;
}

// ---- The check without a geolocation service

TTorAddress ExitProbeAddress() {
  std::string LSource;
  const std::optional<std::string> LValue = ReadSetting(KExitProbeAddress, LSource);
  return detail::ParseTorAddress(LValue.value_or(detail::KDefaultExitProbeAddress), false,
                                 KExitProbeAddress.FKey, LSource, RSExitProbeAddressForm,
                                 RSExitProbeAddressSocket);
}

std::vector<std::string> detail::GeoDatabasePlaces() {
  static constexpr const char* KNames[] = {"GeoLite2-City.mmdb", "dbip-city-lite.mmdb"};
  std::vector<std::string> LPlaces = {"/var/lib/GeoIP/GeoLite2-City.mmdb",
                                      "/usr/share/GeoIP/GeoLite2-City.mmdb",
                                      "/usr/share/GeoIP/dbip-city-lite.mmdb"};
  // Relative values are to be ignored, as for XDG_CONFIG_HOME.
  const char* LData = std::getenv("XDG_DATA_HOME");
  std::string LBase;
  if (LData && LData[0] == '/') {
    LBase = LData;
  } else {
    const std::string LHome = HomeDirectory();
    if (!LHome.empty()) LBase = LHome + "/.local/share";
  }
  if (!LBase.empty())
    for (const char* LName : KNames) LPlaces.push_back(LBase + "/exitwatch/" + LName);
  return LPlaces;
}

TGeoDatabaseFile GeoDatabaseFile() {
  TGeoDatabaseFile LFile;
  std::string LSource;
  LFile.Path = ReadSetting(KGeoDatabaseFile, LSource).value_or(std::string());
  if (!LFile.Path.empty()) {
    LFile.Source = LSource;
    return LFile;
  }
  // "Exists" as the system sees it through links; whether the file may be
  // used is for the one who opens it to say.
  for (const std::string& LPlace : detail::GeoDatabasePlaces()) {
    struct stat LStat;
    if (stat(LPlace.c_str(), &LStat) == 0) {
      LFile.Path = LPlace;
      break;
    }
  }
  return LFile;
}

// ---- Keys that name no setting

namespace {

// The settings that a key may name; a new setting goes here too.
constexpr const TSettingSpec* KAllSettings[] = {&KControlPassword,   &KGeoServiceHost,   &KGeoServiceToken,
                                                &KGeoServiceScheme,  &KGeoServiceCAFile, &KTorSocksAddress,
                                                &KTorControlAddress, &KExitProbeAddress, &KGeoDatabaseFile};
// Keys this far from a setting's name (letters added, removed or changed,
// in any case) are taken as a slip of that setting.
constexpr size_t KMaxKeyDistance = 2;
// Enough of any settings file; a key is shown cut to this.
constexpr size_t KMaxWarnedFileSize = 1024 * 1024;
constexpr size_t KMaxShownKeyLength = 64;

size_t EditDistance(const std::string& A, const std::string& B) {
  std::vector<size_t> LRow(B.size() + 1);
  for (size_t j = 0; j <= B.size(); ++j) LRow[j] = j;
  for (size_t i = 1; i <= A.size(); ++i) {
    size_t LDiagonal = LRow[0];
    LRow[0] = i;
    for (size_t j = 1; j <= B.size(); ++j) {
      const size_t LAbove = LRow[j];
      LRow[j] = std::min({LRow[j] + 1, LRow[j - 1] + 1, LDiagonal + (A[i - 1] == B[j - 1] ? 0 : 1)});
      LDiagonal = LAbove;
    }
  }
  return LRow[B.size()];
}

// The key as a message may show it: the user's own text, but cut short and
// with control characters made harmless.
std::string ShownKey(const std::string& AKey) {
  std::string LKey = AKey.substr(0, KMaxShownKeyLength);
  for (char& c : LKey)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return LKey;
}

// The blanks dropped as ParseSettings drops them.
std::string KeyLineTrim(const std::string& AText) {
  return Trim(AText);
}

}  // namespace

std::vector<std::string> SettingsFileWarnings() {
  const std::string LName = SettingsFileName();
  if (LName.empty()) return {};
  const int LFile = open(LName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (LFile < 0) return {};
  TScopeGuard LClose([LFile] { close(LFile); });
  struct stat LStat;
  if (fstat(LFile, &LStat) != 0 || !S_ISREG(LStat.st_mode) ||
      static_cast<unsigned long long>(LStat.st_size) > KMaxWarnedFileSize)
    return {};
  std::string LData;
  if (ReadToEnd(LFile, KMaxWarnedFileSize, LData) != TReadOutcome::roRead) return {};
  std::vector<std::string> LWarnings;
  size_t LStart = 0;
  int LNumber = 0;
  // The same reading of lines as ParseSettings.
  while (LStart < LData.size()) {
    size_t LEnd = LData.find('\n', LStart);
    if (LEnd == std::string::npos) LEnd = LData.size();
    std::string LLine = KeyLineTrim(LData.substr(LStart, LEnd - LStart));
    LStart = LEnd + 1;
    ++LNumber;
    if (!LLine.empty() && LLine.back() == '\r') LLine = KeyLineTrim(LLine.substr(0, LLine.size() - 1));
    if (LLine.empty() || LLine[0] == '#' || LLine[0] == ';' || LLine[0] == '[') continue;
    const size_t LEqual = LLine.find('=');
    if (LEqual == std::string::npos) continue;
    const std::string LKey = KeyLineTrim(LLine.substr(0, LEqual));
    const TSettingSpec* LMeant = nullptr;
    size_t LBest = KMaxKeyDistance + 1;
    bool LKnown = false;
    for (const TSettingSpec* LSpec : KAllSettings) {
      if (LKey == LSpec->FKey) {
        LKnown = true;
        break;
      }
      const size_t LDistance = EditDistance(IdLowerCase(LKey), IdLowerCase(LSpec->FKey));
      if (LDistance < LBest) {
        LBest = LDistance;
        LMeant = LSpec;
      }
    }
    if (LKnown) continue;
    if (!LMeant)
      LWarnings.push_back(FormatArgs(RSSettingsUnknownKey, LName, LNumber, ShownKey(LKey)));
    else
      LWarnings.push_back(FormatArgs(LBest == 0 ? RSSettingsKeyCase : RSSettingsUnknownKeyMeant, LName,
                                     LNumber, ShownKey(LKey), LMeant->FKey));
  }
  return LWarnings;
}
