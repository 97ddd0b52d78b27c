#include "TorController.h"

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

#include "AppResourceStrings.h"
#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdHMAC.h"
#include "IdIOHandler.h"
#include "IdIOHandlerUnixSocket.h"
#include "IdResourceStringsCore.h"
#include "IdStack.h"
#include "IdTCPClient.h"

namespace {

// Enough of a reply for an error message; a peer that floods us with lines
// must not make the message (or the error box) grow without end.
constexpr size_t KMaxReplyTextLength = 1024;
// Far above any answer we ask for (circuit-status of a busy client is some
// kilobytes), and a bound on what a hostile peer can make us hold.
constexpr size_t KMaxReplyBytes = 4 * 1024 * 1024;
constexpr size_t KCookieLength = 32;
constexpr size_t KNonceLength = 32;

constexpr char KServerToController[] = "Tor safe cookie authentication server-to-controller hash";
constexpr char KControllerToServer[] = "Tor safe cookie authentication controller-to-server hash";
constexpr char KRateLimitNotice[] = "NOTICE Rate limiting NEWNYM request: delaying by ";
constexpr char KRateLimitUnit[] = " second(s)";

// Milliseconds left until ADeadline (from Ticks64), at least 0.
int TimeLeft(std::uint64_t ADeadline) {
  const std::uint64_t LNow = Ticks64();
  return LNow >= ADeadline ? 0 : static_cast<int>(std::min<std::uint64_t>(ADeadline - LNow, 0x7FFFFFFF));
}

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of exactly ALength bytes' worth of hexadecimal digits; none for
// anything else.
std::optional<std::string> HexToBytes(const std::string& AHex, size_t ALength) {
  if (AHex.size() != 2 * ALength) return std::nullopt;
  std::string LBytes(ALength, '\0');
  for (size_t i = 0; i < ALength; ++i) {
    const int LHigh = HexValue(AHex[2 * i]), LLow = HexValue(AHex[2 * i + 1]);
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

void Wipe(std::string& ASecret) {
  explicit_bzero(ASecret.data(), ASecret.size());
  ASecret.clear();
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

// Who may use APath, for a refusal for want of permission: its group when
// AGroupBit is set in its mode, else its owner. When the path itself cannot
// be looked at, its directory decides.
std::string AccessHint(const std::string& APath, mode_t AGroupBit) {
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

std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> LLines;
  size_t LStart = 0;
  while (LStart <= AText.size()) {
    size_t LEnd = AText.find('\n', LStart);
    if (LEnd == std::string::npos) LEnd = AText.size();
    LLines.push_back(AText.substr(LStart, LEnd - LStart));
    LStart = LEnd + 1;
  }
  return LLines;
}

std::vector<std::string> SplitWords(const std::string& ALine) {
  std::vector<std::string> LWords;
  size_t LStart = 0;
  while (LStart < ALine.size()) {
    const size_t LEnd = std::min(ALine.find(' ', LStart), ALine.size());
    if (LEnd > LStart) LWords.push_back(ALine.substr(LStart, LEnd - LStart));
    LStart = LEnd + 1;
  }
  return LWords;
}

bool IsFingerprint(const std::string& AText) {
  return AText.size() == 40 &&
         std::all_of(AText.begin(), AText.end(), [](char c) { return HexValue(c) >= 0; });
}

// An "address:port" without the brackets round an IPv6 address, so that
// either way of writing our own address finds the stream.
std::string WithoutBrackets(const std::string& AAddress) {
  std::string LResult;
  LResult.reserve(AAddress.size());
  for (char c : AAddress)
    if (c != '[' && c != ']') LResult += c;
  return LResult;
}

}  // namespace

// ---------------------------------------------------------------- replies

bool TTorReply::IsSuccess() const {
  return !Lines.empty() && Lines.back().Code == "250" && Lines.back().Separator == ' ';
}

// ------------------------------------------------------------- the controller

TTorController::TTorController(TTorAddress AAddress, int AReplyTimeout)
    : FAddress(std::move(AAddress)), FReplyTimeout(AReplyTimeout) {}

TTorController::~TTorController() {
  try {
    Disconnect();
  } catch (...) {
  }
  for (auto& LSecret : FSecrets) Wipe(LSecret.first);
}

void TTorController::Connect() {
  Disconnect();
  if (FAddress.IsSocket()) {
    TOwnedPtr<TIdIOHandlerUnixSocket> LSocket(TComponent::Create<TIdIOHandlerUnixSocket>());
    LSocket->SetPath(FAddress.SocketPath);
    try {
      LSocket->Open();
    } catch (const EIdSocketError& E) {
      // Debian's tor lets a group use its socket: say which one.
      if (E.GetLastError() != EACCES) throw;
      throw ETorControlError(
          FormatArgs(RSTorControlSocketDenied, FAddress.SocketPath, std::strerror(EACCES)) +
          AccessHint(FAddress.SocketPath, S_IWGRP));
    }
    FSocket = LSocket.release();
    FIO = FSocket;
    return;
  }
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetHost(FAddress.Host);
  LClient->SetPort(FAddress.Port);
  if (FAddress.IPv6) LClient->SetIPVersion(Id_IPv6);
  // The client makes its own handler and frees it with itself.
  LClient->Connect();
  FClient = LClient.release();
  FIO = FClient->GetIOHandler();
}

void TTorController::Disconnect() {
  FIO = nullptr;
  FEvents.clear();
  // Each goes even when closing it fails.
  TOwnedPtr<TIdTCPClient> LClient(std::exchange(FClient, nullptr));
  TOwnedPtr<TIdIOHandlerUnixSocket> LSocket(std::exchange(FSocket, nullptr));
  if (LClient) LClient->Disconnect();
  if (LSocket) LSocket->Close();
}

void TTorController::WriteLine(const std::string& ALine) {
  // A line break would end the command early and let the rest run as a
  // command of its own.
  if (ALine.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw ETorControlError(
        FormatArgs(RSTorControlLineBreak, SplitWords(ALine).empty() ? "" : SplitWords(ALine)[0]));
  if (!FIO) throw EIdNotConnected(RSNotConnected);
  // The line's own bytes: a password beyond ASCII goes out as written, which
  // the handler's default text conversion would not do.
  FIO->WriteLn(ALine, IdTextEncoding_8Bit(), IdTextEncoding_8Bit());
}

TTorReply TTorController::ReadReply(const std::string& AName, std::uint64_t AStart) {
  auto LNoAnswer = [&]() {
    return ETorControlError(AName.empty() ? FormatArgs(RSTorControlEventIncomplete, FReplyTimeout)
                                          : FormatArgs(RSTorControlNoAnswer, AName, FReplyTimeout));
  };
  size_t LTotal = 0;
  // Lines come as the bytes the peer sent, so that the secret check below
  // sees exactly those.
  auto LReadLine = [&]() {
    const std::uint64_t LElapsed = GetElapsedTicks64(AStart);
    if (FReplyTimeout <= 0 || LElapsed >= static_cast<std::uint64_t>(FReplyTimeout)) throw LNoAnswer();
    std::string LLine = FIO->ReadLn("\n", FReplyTimeout - static_cast<int>(LElapsed), -1,
                                    IdTextEncoding_8Bit(), IdTextEncoding_8Bit());
    if (FIO->GetReadLnTimedOut()) throw LNoAnswer();
    LTotal += LLine.size() + 2;
    if (LTotal > KMaxReplyBytes)
      throw ETorControlError(FormatArgs(RSTorControlReplyTooLong, AName.empty() ? "an event" : AName,
                                        static_cast<int>(KMaxReplyBytes)));
    return LLine;
  };

  if (!FIO) throw EIdNotConnected(RSNotConnected);
  TTorReply LReply;
  for (;;) {
    const std::string LLine = LReadLine();
    // A secret never spans lines, so looking at whole lines finds it before
    // the text is cut short.
    for (const auto& [LSecret, LNote] : FSecrets)
      if (!LSecret.empty() && LLine.find(LSecret) != std::string::npos) LReply.Withheld = LNote;
    // Lines are kept while there is room for a line break and a little of
    // the line.
    if (LReply.Text.size() + 2 < KMaxReplyTextLength) {
      if (!LReply.Text.empty()) LReply.Text += "\r\n";
      LReply.Text.append(LLine, 0, KMaxReplyTextLength - LReply.Text.size());
    }
    TTorReplyLine LPart;
    LPart.Code = LLine.substr(0, 3);
    LPart.Separator = LLine.size() > 3 ? LLine[3] : ' ';
    if (LLine.size() > 4) LPart.Text = LLine.substr(4);
    if (LPart.Separator == '+') {
      // Counted, not told by an empty Data, so that empty first lines stay.
      bool LFirst = true;
      for (std::string LData = LReadLine(); LData != "."; LData = LReadLine()) {
        if (!LFirst) LPart.Data += '\n';
        LFirst = false;
        // A data line that starts with a dot comes with a second one.
        LPart.Data.append(LData, LData.compare(0, 2, "..") == 0 ? 1 : 0);
      }
    }
    const char LSeparator = LPart.Separator;
    LReply.Lines.push_back(std::move(LPart));
    if (LSeparator != '-' && LSeparator != '+') break;
  }
  if (!LReply.Withheld.empty()) LReply.Text.clear();
  return LReply;
}

TTorReply TTorController::Command(const std::string& ALine, const std::string& AName) {
  WriteLine(ALine);
  // One bound for the answer, however many events come first.
  const std::uint64_t LStart = Ticks64();
  for (;;) {
    TTorReply LReply = ReadReply(AName, LStart);
    if (!LReply.IsEvent()) return LReply;
    FEvents.push_back(std::move(LReply));
  }
}

TTorReply TTorController::Expect(const std::string& ALine, const std::string& AName) {
  TTorReply LReply = Command(ALine, AName);
  if (!LReply.IsSuccess())
    throw ETorControlError(FormatArgs(RSTorControlRefused, AName, LReply.ForMessage()));
  return LReply;
}

void TTorController::SetEvents(const std::vector<std::string>& AEvents) {
  std::string LLine = "SETEVENTS";
  for (const std::string& LEvent : AEvents) LLine += " " + LEvent;
  Expect(LLine);
}

std::string TTorController::GetInfo(const std::string& AKey) {
  const TTorReply LReply = Expect("GETINFO " + AKey);
  const std::string LPrefix = AKey + "=";
  for (const TTorReplyLine& LLine : LReply.Lines)
    if (LLine.Text.compare(0, LPrefix.size(), LPrefix) == 0)
      return LLine.Separator == '+' ? LLine.Data : LLine.Text.substr(LPrefix.size());
  throw ETorControlError(FormatArgs(RSTorGetInfoMalformed, AKey, LReply.ForMessage()));
}

std::optional<TTorReply> TTorController::NextEvent(int ATimeout) {
  if (!FEvents.empty()) {
    TTorReply LEvent = std::move(FEvents.front());
    FEvents.pop_front();
    return LEvent;
  }
  if (!FIO) throw EIdNotConnected(RSNotConnected);
  // Nothing is read until bytes are there; a peer that closes raises.
  if (FIO->InputBufferIsEmpty() && FIO->ReadFromSource(true, std::max(0, ATimeout), false) <= 0)
    return std::nullopt;
  TTorReply LReply = ReadReply(std::string(), Ticks64());
  if (!LReply.IsEvent()) throw ETorControlError(FormatArgs(RSTorControlUnexpectedReply, LReply.ForMessage()));
  return LReply;
}

// ----------------------------------------------------------------- logins

void TTorController::Authenticate(const std::string& APassword) {
  FLogin = TTorLogin::tlNone;
  if (APassword.empty()) {
    AuthenticateWithoutPassword();
    return;
  }
  if (APassword.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw ETorControlError(RSTorControlPasswordBadCharacter);
  FSecrets.emplace_back(APassword, RSTorControlReplyWithheld);
  FSecrets.emplace_back(detail::TorControlEscape(APassword), RSTorControlReplyWithheld);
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
  if (!LMethodList) throw ETorControlError(FormatArgs(RSTorControlNoMethods, LInfo.ForMessage()));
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
    throw ETorControlError(FormatArgs(RSTorControlNoKnownLogin, FAddress.Text(), *LMethodList));
  }
}

void TTorController::SafeCookieLogin(const std::string& ACookieFile, bool APasswordOffered) {
  std::string LCookie = detail::ReadTorCookie(ACookieFile, APasswordOffered);
  TScopeGuard LWipe([&] { Wipe(LCookie); });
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
    throw ETorControlError(FormatArgs(RSTorControlChallengeMalformed, LChallenge.ForMessage()));

  std::string LMessage = LCookie + LClientNonce + *LServerNonce;
  TScopeGuard LWipeMessage([&] { Wipe(LMessage); });
  // Only the real Tor knows the cookie: a listener that cannot prove it gets
  // nothing from us, not even our proof.
  if (!SameBytes(DigestBytes(IdHMACSHA256(KServerToController, LMessage)), *LServerHash))
    throw ETorControlError(FormatArgs(RSTorControlServerHashMismatch, FAddress.Text(), ACookieFile));
  Expect("AUTHENTICATE " + HexUpper(DigestBytes(IdHMACSHA256(KControllerToServer, LMessage))),
         "AUTHENTICATE");
  FLogin = TTorLogin::tlSafeCookie;
}

void TTorController::KeepCookieSecret(const std::string& ACookie) {
  // Tor writes hexadecimal digits in upper case; an echo may use either.
  std::string LHex = HexUpper(ACookie);
  FSecrets.emplace_back(IdLowerCase(LHex), RSTorControlReplyWithheldCookie);
  FSecrets.emplace_back(std::move(LHex), RSTorControlReplyWithheldCookie);
}

std::string detail::ReadTorCookie(const std::string& AFileName, bool APasswordOffered) {
  const std::string LAlternative = APasswordOffered ? std::string(RSTorCookiePasswordHint) : std::string();
  // O_NONBLOCK: a FIFO put in the cookie's place must not hold us; the
  // check below refuses it.
  const int LFile = open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (LFile < 0) {
    const int LError = errno;
    throw ETorControlError(FormatArgs(RSTorCookieUnreadable, AFileName, std::strerror(LError)) +
                           (LError == EACCES ? AccessHint(AFileName, S_IRGRP) : std::string()) +
                           LAlternative);
  }
  TScopeGuard LClose([LFile] { close(LFile); });
  struct stat LStat;
  if (fstat(LFile, &LStat) != 0)
    throw ETorControlError(FormatArgs(RSTorCookieUnreadable, AFileName, std::strerror(errno)) + LAlternative);
  if (!S_ISREG(LStat.st_mode))
    throw ETorControlError(FormatArgs(RSTorCookieNotRegular, AFileName) + LAlternative);
  if (LStat.st_size != static_cast<off_t>(KCookieLength))
    throw ETorControlError(
        FormatArgs(RSTorCookieWrongSize, AFileName, static_cast<std::int64_t>(LStat.st_size)) + LAlternative);
  // One byte more than a cookie: a file that grew since fstat is caught too.
  std::string LCookie(KCookieLength + 1, '\0');
  size_t LRead = 0;
  while (LRead < LCookie.size()) {
    const ssize_t LGot = read(LFile, LCookie.data() + LRead, LCookie.size() - LRead);
    if (LGot == 0) break;
    if (LGot < 0) {
      if (errno == EINTR) continue;
      const int LError = errno;
      Wipe(LCookie);
      throw ETorControlError(FormatArgs(RSTorCookieUnreadable, AFileName, std::strerror(LError)) +
                             LAlternative);
    }
    LRead += static_cast<size_t>(LGot);
  }
  if (LRead != KCookieLength) {
    Wipe(LCookie);
    throw ETorControlError(FormatArgs(RSTorCookieWrongSize, AFileName, static_cast<std::int64_t>(LRead)) +
                           LAlternative);
  }
  LCookie.resize(KCookieLength);
  return LCookie;
}

// --------------------------------------------------------- the text forms

std::string detail::TorControlEscape(const std::string& AValue) {
  std::string LResult;
  LResult.reserve(AValue.size() + 2);
  for (char c : AValue) {
    if (c == '"' || c == '\\') LResult += '\\';
    LResult += c;
  }
  return LResult;
}

std::string detail::TorUnescape(std::string_view AText) {
  std::string LResult;
  LResult.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c != '\\' || i + 1 == AText.size()) {
      LResult += c;
      continue;
    }
    const char LNext = AText[++i];
    if (LNext >= '0' && LNext <= '7') {
      // Up to three octal digits make one byte.
      int LValue = 0;
      size_t LDigits = 0;
      while (LDigits < 3 && i < AText.size() && AText[i] >= '0' && AText[i] <= '7') {
        LValue = LValue * 8 + (AText[i] - '0');
        ++i;
        ++LDigits;
      }
      --i;
      LResult += static_cast<char>(LValue & 0xFF);
    } else if (LNext == 'x' && i + 2 < AText.size() && HexValue(AText[i + 1]) >= 0 &&
               HexValue(AText[i + 2]) >= 0) {
      LResult += static_cast<char>(HexValue(AText[i + 1]) * 16 + HexValue(AText[i + 2]));
      i += 2;
    } else if (LNext == 'n') {
      LResult += '\n';
    } else if (LNext == 't') {
      LResult += '\t';
    } else if (LNext == 'r') {
      LResult += '\r';
    } else {
      // \" \\ \' and anything else stand for the character itself.
      LResult += LNext;
    }
  }
  return LResult;
}

std::vector<detail::TTorToken> detail::SplitTorLine(std::string_view AText) {
  std::vector<TTorToken> LTokens;
  size_t i = 0;
  // The end of a quoted string that starts at AOpen (its closing quote), or
  // the end of the text when it is not closed.
  auto LQuotedEnd = [&](size_t AOpen) {
    size_t j = AOpen + 1;
    while (j < AText.size() && AText[j] != '"') j += AText[j] == '\\' ? 2 : 1;
    return std::min(j, AText.size());
  };
  while (i < AText.size()) {
    if (AText[i] == ' ') {
      ++i;
      continue;
    }
    TTorToken LToken;
    if (AText[i] == '"') {
      const size_t LEnd = LQuotedEnd(i);
      LToken.Value = TorUnescape(AText.substr(i + 1, LEnd - i - 1));
      i = LEnd + 1;
    } else {
      size_t LEnd = i;
      while (LEnd < AText.size() && AText[LEnd] != ' ' && AText[LEnd] != '=') ++LEnd;
      if (LEnd < AText.size() && AText[LEnd] == '=' && LEnd > i) {
        LToken.Key = std::string(AText.substr(i, LEnd - i));
        const size_t LValueStart = LEnd + 1;
        if (LValueStart < AText.size() && AText[LValueStart] == '"') {
          const size_t LClose = LQuotedEnd(LValueStart);
          LToken.Value = TorUnescape(AText.substr(LValueStart + 1, LClose - LValueStart - 1));
          i = LClose + 1;
        } else {
          const size_t LValueEnd = std::min(AText.find(' ', LValueStart), AText.size());
          LToken.Value = std::string(AText.substr(LValueStart, LValueEnd - LValueStart));
          i = LValueEnd;
        }
      } else {
        LEnd = std::min(AText.find(' ', i), AText.size());
        LToken.Value = std::string(AText.substr(i, LEnd - i));
        i = LEnd;
      }
    }
    LTokens.push_back(std::move(LToken));
  }
  return LTokens;
}

std::optional<std::string> detail::TorTokenValue(const std::vector<TTorToken>& ATokens,
                                                 std::string_view AKey) {
  for (const TTorToken& LToken : ATokens)
    if (LToken.Key == AKey) return LToken.Value;
  return std::nullopt;
}

// --------------------------------------------------------------- NEWNYM

TTorRenewal RenewCircuits(TTorController& AController, int AExtraWait,
                          const std::function<void(int ASeconds)>& AOnDelay) {
  AController.SetEvents({"SIGNAL", "NOTICE"});
  AController.Expect("SIGNAL NEWNYM");
  TTorRenewal LRenewal;
  // Tor reports a switch at once right after its answer, and a delay as a
  // notice; a delayed switch is reported when the delay is over.
  std::uint64_t LDeadline = Ticks64() + static_cast<std::uint64_t>(std::max(0, AController.ReplyTimeout()));
  for (;;) {
    std::optional<TTorReply> LEvent = AController.NextEvent(TimeLeft(LDeadline));
    if (!LEvent) return LRenewal;
    if (LEvent->Lines.size() != 1) continue;
    const std::string& LText = LEvent->Lines[0].Text;
    if (LText == "SIGNAL NEWNYM") {
      LRenewal.Switched = true;
      return LRenewal;
    }
    const size_t LPrefix = sizeof(KRateLimitNotice) - 1;
    const size_t LUnit = sizeof(KRateLimitUnit) - 1;
    if (LText.size() > LPrefix + LUnit && LText.compare(0, LPrefix, KRateLimitNotice) == 0 &&
        LText.compare(LText.size() - LUnit, LUnit, KRateLimitUnit) == 0) {
      const std::string LNumber = LText.substr(LPrefix, LText.size() - LPrefix - LUnit);
      if (LNumber.empty() || LNumber.size() > 4 ||
          LNumber.find_first_not_of("0123456789") != std::string::npos)
        continue;
      LRenewal.DelaySeconds = std::stoi(LNumber);
      if (AOnDelay) AOnDelay(LRenewal.DelaySeconds);
      LDeadline = Ticks64() + static_cast<std::uint64_t>(LRenewal.DelaySeconds) * 1000 +
                  static_cast<std::uint64_t>(std::max(0, AExtraWait));
    }
  }
}

// ------------------------------------------------------------ the exit

std::optional<TTorStreamEvent> ParseStreamEvent(const TTorReply& AEvent) {
  if (!AEvent.IsEvent() || AEvent.Lines.size() != 1) return std::nullopt;
  const std::vector<detail::TTorToken> LTokens = detail::SplitTorLine(AEvent.Lines[0].Text);
  // STREAM <id> <status> <circuit> <target>, then keyword arguments.
  if (LTokens.size() < 5 || LTokens[0].Value != "STREAM") return std::nullopt;
  for (size_t i = 0; i < 5; ++i)
    if (!LTokens[i].Key.empty()) return std::nullopt;
  TTorStreamEvent LStream;
  LStream.StreamId = LTokens[1].Value;
  LStream.Status = LTokens[2].Value;
  LStream.CircuitId = LTokens[3].Value;
  LStream.Target = LTokens[4].Value;
  LStream.SourceAddr = detail::TorTokenValue(LTokens, "SOURCE_ADDR").value_or(std::string());
  LStream.Purpose = detail::TorTokenValue(LTokens, "PURPOSE").value_or(std::string());
  LStream.Reason = detail::TorTokenValue(LTokens, "REASON").value_or(std::string());
  return LStream;
}

std::string WaitForStreamCircuit(TTorController& AController, const std::string& ASourceAddr, int ATimeout) {
  const std::uint64_t LDeadline = Ticks64() + static_cast<std::uint64_t>(std::max(0, ATimeout));
  const std::string LSource = WithoutBrackets(ASourceAddr);
  std::string LStreamId;
  for (;;) {
    std::optional<TTorReply> LEvent = AController.NextEvent(TimeLeft(LDeadline));
    if (!LEvent) throw ETorControlError(FormatArgs(RSTorStreamNotSeen, ASourceAddr, ATimeout));
    const std::optional<TTorStreamEvent> LStream = ParseStreamEvent(*LEvent);
    if (!LStream) continue;
    // Only the NEW event names the source; later ones name the stream.
    if (LStreamId.empty()) {
      if (LStream->Status == "NEW" && !LSource.empty() && WithoutBrackets(LStream->SourceAddr) == LSource)
        LStreamId = LStream->StreamId;
      continue;
    }
    if (LStream->StreamId != LStreamId) continue;
    if (LStream->Status == "SUCCEEDED") return LStream->CircuitId;
    if (LStream->Status == "FAILED" || LStream->Status == "CLOSED")
      throw ETorControlError(FormatArgs(
          RSTorStreamFailed, LStreamId, ASourceAddr,
          LStream->Reason.empty() ? LStream->Status : LStream->Status + " REASON=" + LStream->Reason));
  }
}

std::optional<TTorRelay> ExitOfCircuit(const std::string& ACircuitStatus, const std::string& ACircuitId) {
  for (const std::string& LLine : SplitLines(ACircuitStatus)) {
    // <id> <status> [<path>] [keyword arguments]
    const std::vector<std::string> LWords = SplitWords(LLine);
    if (LWords.size() < 3 || LWords[0] != ACircuitId) continue;
    const std::string& LPath = LWords[2];
    if (LPath.empty() || LPath[0] != '$') return std::nullopt;
    // The exit is the last hop: "$FP~nickname", "$FP=nickname" or "$FP".
    const std::string LHop = LPath.substr(LPath.rfind(',') == std::string::npos ? 0 : LPath.rfind(',') + 1);
    if (LHop.empty() || LHop[0] != '$') return std::nullopt;
    const size_t LMark = LHop.find_first_of("~=");
    TTorRelay LRelay;
    LRelay.Fingerprint = LHop.substr(1, LMark == std::string::npos ? std::string::npos : LMark - 1);
    if (LMark != std::string::npos) LRelay.Nickname = LHop.substr(LMark + 1);
    if (!IsFingerprint(LRelay.Fingerprint)) return std::nullopt;
    return LRelay;
  }
  return std::nullopt;
}

std::string AddressOfRouterStatus(const std::string& AStatus) {
  for (const std::string& LLine : SplitLines(AStatus)) {
    // r <nickname> <identity> <digest> <date> <time> <address> <ORPort> <DirPort>
    if (LLine.compare(0, 2, "r ") != 0) continue;
    const std::vector<std::string> LWords = SplitWords(LLine);
    if (LWords.size() < 7 || !TIdStack::IsIP(LWords[6])) return std::string();
    return LWords[6];
  }
  return std::string();
}

TTorExitView LookUpExit(TTorController& AController, const std::string& ACircuitId) {
  TTorExitView LView;
  const std::optional<TTorRelay> LRelay = ExitOfCircuit(AController.GetInfo("circuit-status"), ACircuitId);
  if (!LRelay) throw ETorControlError(FormatArgs(RSTorCircuitNotListed, ACircuitId));
  LView.Relay = *LRelay;
  LView.Address = AddressOfRouterStatus(AController.GetInfo("ns/id/" + LRelay->Fingerprint));
  if (LView.Address.empty())
    throw ETorControlError(FormatArgs(RSTorRouterStatusNoAddress, LRelay->Fingerprint));
  // A Tor without GeoIP data has no country to give; that is no failure.
  const std::string LKey = "ip-to-country/" + LView.Address;
  const TTorReply LCountry = AController.Command("GETINFO " + LKey, "GETINFO " + LKey);
  if (LCountry.Code() == "551") return LView;
  if (!LCountry.IsSuccess())
    throw ETorControlError(FormatArgs(RSTorControlRefused, "GETINFO " + LKey, LCountry.ForMessage()));
  for (const TTorReplyLine& LLine : LCountry.Lines)
    if (LLine.Text.compare(0, LKey.size() + 1, LKey + "=") == 0)
      LView.Country = LLine.Text.substr(LKey.size() + 1);
  return LView;
}
