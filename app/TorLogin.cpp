#include "TorLogin.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "AppResourceStrings.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdHMAC.h"
#include "TorController.h"
#include "TorTextForms.h"

namespace {

constexpr size_t KCookieLength = 32;
constexpr size_t KNonceLength = 32;

constexpr char KServerToController[] = "Tor safe cookie authentication server-to-controller hash";
constexpr char KControllerToServer[] = "Tor safe cookie authentication controller-to-server hash";

std::string HexUpper(const std::string& ABytes) {
  static const char KDigits[] = "0123456789ABCDEF";
  std::string LHex;
  LHex.reserve(ABytes.size() * 2);
  for (unsigned char c : ABytes) {
    LHex += KDigits[c >> 4];
    LHex += KDigits[c & 15];
  }
  return LHex;
}

// The bytes of exactly ALength bytes' worth of hexadecimal digits; none for
// anything else.
std::optional<std::string> HexToBytes(const std::string& AHex, size_t ALength) {
  if (AHex.size() != 2 * ALength) return std::nullopt;
  std::string LBytes(ALength, '\0');
  for (size_t i = 0; i < ALength; ++i) {
    const int LHigh = detail::TorHexValue(AHex[2 * i]), LLow = detail::TorHexValue(AHex[2 * i + 1]);
    if (LHigh < 0 || LLow < 0) return std::nullopt;
    LBytes[i] = static_cast<char>(LHigh * 16 + LLow);
  }
  return LBytes;
}

std::string DigestBytes(const TIdHMACSHA256::TDigest& ADigest) {
  return std::string(reinterpret_cast<const char*>(ADigest.data()), ADigest.size());
}

// Compares without stopping at the first difference, so that the time taken
// tells nothing about how much of a guess was right.
bool SameBytes(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  unsigned char LDiff = 0;
  for (size_t i = 0; i < A.size(); ++i) LDiff |= static_cast<unsigned char>(A[i] ^ B[i]);
  return LDiff == 0;
}

std::string RandomBytes(size_t ACount) {
  std::string LBytes(ACount, '\0');
  size_t LDone = 0;
  while (LDone < ACount) {
    const ssize_t LGot = getrandom(LBytes.data() + LDone, ACount - LDone, 0);
    if (LGot < 0) {
      if (errno == EINTR) continue;
      throw ETorControlError(FormatArgs(RSTorControlNoRandom, std::strerror(errno)));
    }
    LDone += static_cast<size_t>(LGot);
  }
  return LBytes;
}

std::string GroupName(gid_t AGroup) {
  struct group LEntry;
  struct group* LResult = nullptr;
  char LBuffer[4096];
  if (getgrgid_r(AGroup, &LEntry, LBuffer, sizeof(LBuffer), &LResult) == 0 && LResult && LResult->gr_name)
    return LResult->gr_name;
  return std::to_string(AGroup);
}

std::string UserName(uid_t AUser) {
  struct passwd LEntry;
  struct passwd* LResult = nullptr;
  char LBuffer[4096];
  if (getpwuid_r(AUser, &LEntry, LBuffer, sizeof(LBuffer), &LResult) == 0 && LResult && LResult->pw_name)
    return LResult->pw_name;
  return std::to_string(AUser);
}

}  // namespace

void detail::WipeTorSecret(std::string& ASecret) {
  explicit_bzero(ASecret.data(), ASecret.size());
  ASecret.clear();
}

std::string detail::TorAccessHint(const std::string& APath, mode_t AGroupBit) {
  struct stat LStat;
  if (stat(APath.c_str(), &LStat) != 0) {
    const size_t LSlash = APath.rfind('/');
    if (LSlash == std::string::npos) return std::string();
    const std::string LDirectory = LSlash == 0 ? std::string("/") : APath.substr(0, LSlash);
    if (stat(LDirectory.c_str(), &LStat) != 0) return std::string();
    AGroupBit = S_IXGRP;
  }
  if (LStat.st_mode & AGroupBit) {
    const std::string LGroup = GroupName(LStat.st_gid);
    return FormatArgs(RSTorGroupHint, LGroup, LGroup);
  }
  return FormatArgs(RSTorOwnerHint, UserName(LStat.st_uid));
}

void TTorController::Authenticate(const std::string& APassword) {
  FLogin = TTorLogin::tlNone;
  if (APassword.empty()) {
    AuthenticateWithoutPassword();
    return;
  }
  RefuseLineBreak<ETorControlError>(RSTorControlPasswordBadCharacter, APassword);
  FSecrets.Add(APassword, RSSecretPassword, false);
  std::string LEscaped = detail::TorControlEscape(APassword);
  FSecrets.Add(LEscaped, RSSecretPassword, false);
  detail::WipeTorSecret(LEscaped);
  Expect("AUTHENTICATE \"" + detail::TorControlEscape(APassword) + "\"", "AUTHENTICATE");
  FLogin = TTorLogin::tlPassword;
}

void TTorController::AuthenticateWithoutPassword() {
  // Tor answers PROTOCOLINFO only once before a login.
  const TTorReply LInfo = Expect("PROTOCOLINFO 1", "PROTOCOLINFO");
  std::optional<std::string> LMethodList, LCookieFile;
  for (const TTorReplyLine& LLine : LInfo.Lines) {
    if (LLine.Text.compare(0, 5, "AUTH ") != 0) continue;
    const std::vector<detail::TTorToken> LTokens =
        detail::SplitTorLine(std::string_view(LLine.Text).substr(5));
    LMethodList = detail::TorTokenValue(LTokens, "METHODS");
    LCookieFile = detail::TorTokenValue(LTokens, "COOKIEFILE");
  }
  if (!LMethodList) throw Error(FormatArgs(RSTorControlNoMethods, LInfo.ForMessage()));
  std::vector<std::string> LMethods;
  for (size_t LStart = 0; LStart <= LMethodList->size();) {
    const size_t LEnd = std::min(LMethodList->find(',', LStart), LMethodList->size());
    LMethods.push_back(LMethodList->substr(LStart, LEnd - LStart));
    LStart = LEnd + 1;
  }
  auto LOffers = [&](const char* AMethod) {
    return std::find(LMethods.begin(), LMethods.end(), AMethod) != LMethods.end();
  };
  const bool LPasswordOffered = LOffers("HASHEDPASSWORD");
  if (LOffers("SAFECOOKIE") && LCookieFile && !LCookieFile->empty()) {
    SafeCookieLogin(*LCookieFile, LPasswordOffered);
  } else if (LOffers("NULL")) {
    Expect("AUTHENTICATE", "AUTHENTICATE");
    FLogin = TTorLogin::tlNull;
  } else if (LPasswordOffered) {
    throw ETorControlError(FormatArgs(RSTorControlNeedsPassword, FAddress.Text()));
  } else if (LOffers("COOKIE") && !LOffers("SAFECOOKIE")) {
    throw ETorControlError(FormatArgs(RSTorControlPlainCookieRefused, FAddress.Text()));
  } else {
    throw Error(FormatArgs(RSTorControlNoKnownLogin, FAddress.Text(), ShownValue(*LMethodList)));
  }
}

void TTorController::SafeCookieLogin(const std::string& ACookieFile, bool APasswordOffered) {
  std::string LCookie = detail::ReadTorCookie(ACookieFile, APasswordOffered);
  TScopeGuard LWipe([&] { detail::WipeTorSecret(LCookie); });
  KeepCookieSecret(LCookie);

  const std::string LClientNonce = RandomBytes(KNonceLength);
  const TTorReply LChallenge = Expect("AUTHCHALLENGE SAFECOOKIE " + HexUpper(LClientNonce), "AUTHCHALLENGE");
  const std::vector<detail::TTorToken> LTokens = detail::SplitTorLine(LChallenge.Lines.back().Text);
  const std::optional<std::string> LServerHashHex = detail::TorTokenValue(LTokens, "SERVERHASH");
  const std::optional<std::string> LServerNonceHex = detail::TorTokenValue(LTokens, "SERVERNONCE");
  std::optional<std::string> LServerHash, LServerNonce;
  if (LServerHashHex) LServerHash = HexToBytes(*LServerHashHex, 32);
  if (LServerNonceHex) LServerNonce = HexToBytes(*LServerNonceHex, KNonceLength);
  if (LTokens.empty() || LTokens[0].Key != "" || LTokens[0].Value != "AUTHCHALLENGE" || !LServerHash ||
      !LServerNonce)
    throw Error(FormatArgs(RSTorControlChallengeMalformed, LChallenge.ForMessage()));

  std::string LMessage = LCookie + LClientNonce + *LServerNonce;
  TScopeGuard LWipeMessage([&] { detail::WipeTorSecret(LMessage); });
  // Only the real Tor knows the cookie: a listener that cannot prove it gets
  // nothing from us, not even our proof.
  if (!SameBytes(DigestBytes(IdHMACSHA256(KServerToController, LMessage)), *LServerHash))
    throw Error(FormatArgs(RSTorControlServerHashMismatch, FAddress.Text(), ShownText(ACookieFile)));
  Expect("AUTHENTICATE " + HexUpper(DigestBytes(IdHMACSHA256(KControllerToServer, LMessage))),
         "AUTHENTICATE");
  FLogin = TTorLogin::tlSafeCookie;
}

void TTorController::KeepCookieSecret(const std::string& ACookie) {
  // Tor writes hexadecimal digits in upper case; an echo may use any case,
  // even a mixture.
  std::string LHex = HexUpper(ACookie);
  FSecrets.Add(LHex, RSSecretCookie, true);
  detail::WipeTorSecret(LHex);
}

std::string detail::ReadTorCookie(const std::string& AFileName, bool APasswordOffered) {
  // The name comes from Tor's PROTOCOLINFO: shown only with its control
  // characters made visible.
  const std::string LShownName = ShownText(AFileName);
  const std::string LAlternative = APasswordOffered ? std::string(RSTorCookiePasswordHint) : std::string();
  // O_NONBLOCK: a FIFO put in the cookie's place must not hold us; the
  // check below refuses it.
  const int LFile = open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (LFile < 0) {
    const int LError = errno;
    throw ETorControlError(FormatArgs(RSTorCookieUnreadable, LShownName, std::strerror(LError)) +
                           (LError == EACCES ? detail::TorAccessHint(AFileName, S_IRGRP) : std::string()) +
                           LAlternative);
  }
  TScopeGuard LClose([LFile] { close(LFile); });
  struct stat LStat;
  if (fstat(LFile, &LStat) != 0)
    throw ETorControlError(FormatArgs(RSTorCookieUnreadable, LShownName, std::strerror(errno)) +
                           LAlternative);
  if (!S_ISREG(LStat.st_mode))
    throw ETorControlError(FormatArgs(RSTorCookieNotRegular, LShownName) + LAlternative);
  if (LStat.st_size != static_cast<off_t>(KCookieLength))
    throw ETorControlError(
        FormatArgs(RSTorCookieWrongSize, LShownName, static_cast<std::int64_t>(LStat.st_size)) +
        LAlternative);
  // One byte more than a cookie: a file that grew since fstat is caught too.
  std::string LCookie(KCookieLength + 1, '\0');
  size_t LRead = 0;
  while (LRead < LCookie.size()) {
    const ssize_t LGot = read(LFile, LCookie.data() + LRead, LCookie.size() - LRead);
    if (LGot == 0) break;
    if (LGot < 0) {
      if (errno == EINTR) continue;
      const int LError = errno;
      detail::WipeTorSecret(LCookie);
      throw ETorControlError(FormatArgs(RSTorCookieUnreadable, LShownName, std::strerror(LError)) +
                             LAlternative);
    }
    LRead += static_cast<size_t>(LGot);
  }
  if (LRead != KCookieLength) {
    detail::WipeTorSecret(LCookie);
    throw ETorControlError(FormatArgs(RSTorCookieWrongSize, LShownName, static_cast<std::int64_t>(LRead)) +
                           LAlternative);
  }
  LCookie.resize(KCookieLength);
  return LCookie;
}
