#include "Settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "AppResourceStrings.h"
#include "IdGlobal.h"
#include "IdStack.h"

namespace {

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

std::string Trim(const std::string& AText) {
  size_t LBegin = AText.find_first_not_of(" \t");
  if (LBegin == std::string::npos) return std::string();
  size_t LEnd = AText.find_last_not_of(" \t");
  return AText.substr(LBegin, LEnd - LBegin + 1);
}

// Quotes a path for the shell command that the refusal message suggests.
std::string ShellWord(const std::string& APath) {
  if (APath.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
      std::string::npos)
    return APath;
  std::string LQuoted = "'";
  for (char c : APath) LQuoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return LQuoted + "'";
}

std::string HomeDirectory() {
  const char* LHome = std::getenv("HOME");
  if (LHome && *LHome) return LHome;
  struct passwd LEntry;
  struct passwd* LResult = nullptr;
  char LBuffer[4096];
  if (getpwuid_r(getuid(), &LEntry, LBuffer, sizeof(LBuffer), &LResult) == 0 && LResult && LResult->pw_dir)
    return LResult->pw_dir;
  return std::string();
}

// Reads AFile to its end into VData; false, with errno telling why, when a
// read fails.
bool ReadToEnd(int AFile, std::string& VData) {
  char LBuffer[16384];
  for (;;) {
    const ssize_t LRead = read(AFile, LBuffer, sizeof(LBuffer));
    if (LRead == 0) return true;
    if (LRead < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    VData.append(LBuffer, static_cast<size_t>(LRead));
  }
}

std::string ReadWholeFile(int AFile, const std::string& AName) {
  std::string LData;
  if (!ReadToEnd(AFile, LData))
    throw ESettingsError(FormatArgs(RSSettingsFileUnreadable, AName, std::strerror(errno)));
  return LData;
}

std::map<std::string, std::string> ParseSettings(const std::string& AData) {
  std::map<std::string, std::string> LValues;
  size_t LStart = 0;
  while (LStart < AData.size()) {
    size_t LEnd = AData.find('\n', LStart);
    if (LEnd == std::string::npos) LEnd = AData.size();
    std::string LLine = AData.substr(LStart, LEnd - LStart);
    LStart = LEnd + 1;
    // Files written on other systems end their lines with CR LF.
    if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
    std::string LTrimmed = Trim(LLine);
    if (LTrimmed.empty() || LTrimmed[0] == '#' || LTrimmed[0] == ';' || LTrimmed[0] == '[') continue;
    size_t LEqual = LTrimmed.find('=');
    if (LEqual == std::string::npos) continue;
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
  std::map<std::string, std::string> LValues = ParseSettings(ReadWholeFile(LFile, AName));
  if ((LStat.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    for (const char* LKey : KSecretKeys) {
      auto it = LValues.find(LKey);
      if (it != LValues.end() && !it->second.empty())
        throw ESettingsError(FormatArgs(RSSettingsFileTooOpen, AName, ShellWord(AName)));
    }
  }
  return LValues;
}

// The setting's value, none when neither the environment nor the file sets
// it, and in ASource where it came from (for messages).
std::optional<std::string> ReadSetting(const TSettingSpec& ASpec, std::string& ASource) {
  if (const char* LValue = std::getenv(ASpec.FVariable)) {
    ASource = FormatArgs(RSSettingSourceEnvironment, ASpec.FVariable);
    return LValue;
  }
  const std::string LName = SettingsFileName();
  ASource = FormatArgs(RSSettingSourceFile, LName);
  std::map<std::string, std::string> LValues = ReadSettingsFile(LName);
  auto it = LValues.find(ASpec.FKey);
  if (it == LValues.end()) return std::nullopt;
  return it->second;
}

[[noreturn]] void RefuseAddress(const std::string& AKey, const std::string& ASource, const std::string& AWhy,
                                bool ASocketAllowed, const char* AForm) {
  throw ESettingsError(FormatArgs(RSTorAddressInvalid, AKey, ASource, AWhy,
                                  AForm            ? AForm
                                  : ASocketAllowed ? RSTorAddressFormControl
                                                   : RSTorAddressFormSocks));
}

// Letters, digits, hyphens and dots: host names and IPv4 addresses.
bool IsAddressHost(const std::string& AHost) {
  if (AHost.empty() || AHost.size() > 253 || AHost.front() == '.' || AHost.front() == '-') return false;
  return AHost.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.") ==
         std::string::npos;
}

TTorAddress ReadAddress(const TSettingSpec& ASpec, const char* ADefault, bool ASocketAllowed) {
  std::string LSource;
  std::optional<std::string> LValue = ReadSetting(ASpec, LSource);
  return detail::ParseTorAddress(LValue ? *LValue : std::string(ADefault), ASocketAllowed, ASpec.FKey,
                                 LSource);
}

}  // namespace

std::string SettingsFileName() {
  // Relative values are to be ignored, as the XDG base directory rules say.
  const char* LConfig = std::getenv("XDG_CONFIG_HOME");
  std::string LBase;
  if (LConfig && LConfig[0] == '/') {
    LBase = LConfig;
  } else {
    std::string LHome = HomeDirectory();
    if (LHome.empty()) return std::string();
    LBase = LHome + "/.config";
  }
  return LBase + "/exitwatch/settings.ini";
}

std::string ControlPassword() {
  std::string LSource;
  std::string LValue = ReadSetting(KControlPassword, LSource).value_or(std::string());
  if (LValue.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw ESettingsError(FormatArgs(RSControlPasswordBadCharacter, LSource));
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

std::string TTorAddress::Text() const {
  if (IsSocket()) return "unix:" + SocketPath;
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
    LHost = LHost.substr(1, LHost.size() - 2);
    if (LHost.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        TIdStack::MakeCanonicalIPv6Address(LHost).empty())
      LRefuse(RSTorAddressBadHost);
    LAddress.IPv6 = true;
  } else if (!IsAddressHost(LHost)) {
    LRefuse(RSTorAddressBadHost);
  }
  LAddress.Host = LHost;
  return LAddress;
}

// ---- The geolocation settings as the request needs them

namespace {

constexpr size_t KMaxHostNameLength = 253;
constexpr size_t KMaxLabelLength = 63;
constexpr size_t KTokenLength = 14;

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Why AText is no host name, or null when it is one. The characters are
// looked at first, as they say best what was given instead (a URL, a
// host with a port...).
const char* HostNameFault(const std::string& AText) {
  if (AText.find("://") != std::string::npos) return RSHostNameHasScheme;
  if (AText.find('@') != std::string::npos) return RSHostNameHasUserInfo;
  for (char c : AText) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u == 0x7F)) return RSHostNameHasControl;
  }
  if (AText.find_first_of(" \t") != std::string::npos) return RSHostNameHasBlank;
  if (AText.find_first_of("/?#") != std::string::npos) return RSHostNameHasPath;
  if (AText.find(':') != std::string::npos) return RSHostNameHasPort;
  for (char c : AText)
    if (!IsAsciiLetterOrDigit(c) && c != '-' && c != '.') return RSHostNameBadCharacter;
  size_t LStart = 0;
  for (;;) {
    size_t LEnd = AText.find('.', LStart);
    if (LEnd == std::string::npos) LEnd = AText.size();
    const size_t LLength = LEnd - LStart;
    if (LLength == 0) return RSHostNameEmptyLabel;
    if (LLength > KMaxLabelLength) return RSHostNameLongLabel;
    if (AText[LStart] == '-' || AText[LEnd - 1] == '-') return RSHostNameHyphenAtEdge;
    if (LEnd == AText.size()) break;
    LStart = LEnd + 1;
  }
  if (AText.size() > KMaxHostNameLength) return RSHostNameTooLong;
  return nullptr;
}

const char* TokenFault(const std::string& AText) {
  bool LUpperCase = false;
  for (char c : AText) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) continue;
    if (c >= 'A' && c <= 'F') {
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
  if (LValue.empty()) throw ESettingsError(FormatArgs(RSGeoServiceHostEmpty, LSource, SettingsFileName()));
  if (const char* LFault = HostNameFault(LValue))
    throw ESettingsError(FormatArgs(RSGeoServiceHostInvalid, LSource, LFault));
  return LValue;
}

std::string CheckedGeoServiceToken() {
  std::string LSource;
  const std::string LValue = ReadSetting(KGeoServiceToken, LSource).value_or(std::string());
  if (LValue.empty()) throw ESettingsError(FormatArgs(RSGeoServiceTokenEmpty, LSource, SettingsFileName()));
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

// Why the CA file at APath cannot be used, or the empty string when it can.
std::string CAFileFault(const std::string& APath) {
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
  std::string LData;
  if (!ReadToEnd(LFile, LData)) return FormatArgs(RSCAFileCannotRead, std::strerror(errno));
  // The two PEM labels that OpenSSL takes as an authority.
  if (LData.find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
      LData.find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos)
    return RSCAFileNoCertificate;
  return std::string();
}

}  // namespace

std::string CheckedGeoServiceScheme() {
  std::string LSource;
  const std::string LValue =
      IdLowerCase(ReadSetting(KGeoServiceScheme, LSource).value_or(KDefaultGeoServiceScheme));
  if (LValue != "http" && LValue != "https")
    throw ESettingsError(FormatArgs(RSGeoServiceSchemeInvalid, LSource));
  return LValue;
}

std::string CheckedGeoServiceCAFile() {
  std::string LSource;
  const std::string LValue = ReadSetting(KGeoServiceCAFile, LSource).value_or(std::string());
  if (LValue.empty()) return LValue;
  const std::string LFault = CAFileFault(LValue);
  if (!LFault.empty()) throw ESettingsError(FormatArgs(RSGeoServiceCAFileUnusable, LSource, LFault));
  return LValue;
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
