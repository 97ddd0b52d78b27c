#include "TorController.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "AppResourceStrings.h"
#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdIOHandler.h"
#include "IdIOHandlerUnixSocket.h"
#include "IdResourceStringsCore.h"
#include "IdTCPClient.h"
#include "TorLogin.h"
#include "TorTextForms.h"

namespace {

// Enough of a reply for an error message; a peer that floods us with lines
// must not make the message (or the error box) grow without end.
constexpr size_t KMaxReplyTextLength = 1024;
// Far above any answer we ask for (circuit-status of a busy client is some
// kilobytes), and a bound on what a hostile peer can make us hold.
constexpr size_t KMaxReplyBytes = 4 * 1024 * 1024;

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
}

void TTorController::Connect() {
  Disconnect();
  if (FAddress.IsSocket()) {
    TOwnedPtr<TIdIOHandlerUnixSocket> LSocket(TComponent::Create<TIdIOHandlerUnixSocket>());
    LSocket->SetPath(FAddress.SocketPath);
    if (FConnectTimeout > 0) LSocket->SetConnectTimeout(FConnectTimeout);
    try {
      LSocket->Open();
    } catch (const EIdSocketError& E) {
      // Debian's tor lets a group use its socket: say which one.
      if (E.GetLastError() != EACCES) throw;
      throw ETorControlError(
          FormatArgs(RSTorControlSocketDenied, FAddress.SocketPath, std::strerror(EACCES)) +
          detail::TorAccessHint(FAddress.SocketPath, S_IWGRP));
    }
    FSocket = LSocket.release();
    FIO = FSocket;
    return;
  }
  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetHost(FAddress.Host);
  LClient->SetPort(FAddress.Port);
  if (FAddress.IPv6) LClient->SetIPVersion(Id_IPv6);
  if (FConnectTimeout > 0) LClient->SetConnectTimeout(FConnectTimeout);
  // The client makes its own handler and frees it with itself.
  LClient->Connect();
  FClient = LClient.release();
  FIO = FClient->GetIOHandler();
}

void TTorController::Disconnect() {
  FIO = nullptr;
  FEvents.clear();
  FEventBytes = 0;
  // Each goes even when closing it fails.
  TOwnedPtr<TIdTCPClient> LClient(std::exchange(FClient, nullptr));
  TOwnedPtr<TIdIOHandlerUnixSocket> LSocket(std::exchange(FSocket, nullptr));
  if (LClient) LClient->Disconnect();
  if (LSocket) LSocket->Close();
}

void TTorController::WriteLine(const std::string& ALine) {
  // A line break would end the command early and let the rest run as a
  // command of its own.
  if (HasLineBreakOrNul(ALine)) {
    const std::vector<std::string> LWords = detail::SplitTorWords(ALine);
    RefuseLineBreak<ETorControlError>(RSTorControlLineBreak, LWords.empty() ? "" : LWords[0], ALine);
  }
  if (!FIO) throw EIdNotConnected(RSNotConnected);
  // The line's own bytes: a password beyond ASCII goes out as written, which
  // the handler's default text conversion would not do.
  FIO->WriteLn(ALine, IdTextEncoding_8Bit(), IdTextEncoding_8Bit());
}

TTorReply TTorController::ReadReply(const std::string& AName, std::uint64_t AStart, size_t* VBytes) {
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
  // Every line as it came, data lines included, so that a secret split
  // across lines is found too; bounded by KMaxReplyBytes like the reply.
  std::string LAll;
  TScopeGuard LWipe([&] { explicit_bzero(LAll.data(), LAll.size()); });
  bool LTextCut = false;
  for (;;) {
    const std::string LLine = LReadLine();
    LAll += LLine;
    LAll += '\n';
    // Lines are kept while there is room for a line break and a little of
    // the line; the text ends with the first line cut short, cut where a
    // character starts.
    if (!LTextCut && LReply.Text.size() + 2 < KMaxReplyTextLength) {
      if (!LReply.Text.empty()) LReply.Text += "\r\n";
      const std::string LShown = ShownText(LLine);
      size_t LRoom = std::min(LShown.size(), KMaxReplyTextLength - LReply.Text.size());
      while (LRoom < LShown.size() && LRoom > 0 && (static_cast<unsigned char>(LShown[LRoom]) & 0xC0) == 0x80)
        --LRoom;
      LReply.Text.append(LShown, 0, LRoom);
      LTextCut = LRoom < LShown.size();
    }
    TTorReplyLine LPart;
    LPart.Code = LLine.substr(0, 3);
    LPart.Separator = LLine.size() > 3 ? LLine[3] : ' ';
    if (LLine.size() > 4) LPart.Text = LLine.substr(4);
    if (LPart.Separator == '+') {
      // Counted, not told by an empty Data, so that empty first lines stay.
      bool LFirst = true;
      for (std::string LData = LReadLine(); LData != "."; LData = LReadLine()) {
        LAll += LData;
        LAll += '\n';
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
  if (const char* LSecret = FSecrets.Repeated(LAll)) {
    LReply.Withheld = LSecret == RSSecretCookie ? RSTorControlReplyWithheldCookie : RSTorControlReplyWithheld;
    LReply.Text.clear();
  }
  if (VBytes) *VBytes = LTotal;
  return LReply;
}

TTorReply TTorController::Command(const std::string& ALine, const std::string& AName) {
  WriteLine(ALine);
  // One bound for the answer, however many events come first.
  const std::uint64_t LStart = Ticks64();
  for (;;) {
    size_t LBytes = 0;
    TTorReply LReply = ReadReply(AName, LStart, &LBytes);
    if (!LReply.IsEvent()) return LReply;
    if (FEvents.size() >= KTorMaxBufferedEvents || LBytes > KTorMaxBufferedEventBytes - FEventBytes) {
      // The rest of the flood is not read: the conversation ends here.
      Disconnect();
      throw ETorControlError(FormatArgs(RSTorControlTooManyEvents, static_cast<int>(KTorMaxBufferedEvents),
                                        static_cast<int>(KTorMaxBufferedEventBytes), AName));
    }
    FEventBytes += LBytes;
    FEvents.emplace_back(std::move(LReply), LBytes);
  }
}

TTorReply TTorController::Expect(const std::string& ALine, const std::string& AName) {
  TTorReply LReply = Command(ALine, AName);
  if (!LReply.IsSuccess()) throw Error(FormatArgs(RSTorControlRefused, AName, LReply.ForMessage()));
  return LReply;
}

ETorControlError TTorController::Error(const std::string& AMessage) const {
  return ETorControlError(FSecrets.Withhold(AMessage));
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
  throw Error(FormatArgs(RSTorGetInfoMalformed, AKey, LReply.ForMessage()));
}

std::optional<TTorReply> TTorController::NextEvent(int ATimeout) {
  if (!FEvents.empty()) {
    TTorReply LEvent = std::move(FEvents.front().first);
    FEventBytes -= FEvents.front().second;
    FEvents.pop_front();
    return LEvent;
  }
  if (!FIO) throw EIdNotConnected(RSNotConnected);
  // Nothing is read until bytes are there; a peer that closes raises.
  if (FIO->InputBufferIsEmpty() && FIO->ReadFromSource(true, std::max(0, ATimeout), false) <= 0)
    return std::nullopt;
  TTorReply LReply = ReadReply(std::string(), Ticks64());
  if (!LReply.IsEvent()) throw Error(FormatArgs(RSTorControlUnexpectedReply, LReply.ForMessage()));
  return LReply;
}
