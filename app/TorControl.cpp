#include "TorControl.h"

#include <cstdint>
#include <string>
#include <vector>

#include "AppResourceStrings.h"
#include "Classes.h"
#include "IdGlobal.h"
#include "IdIOHandler.h"
#include "IdTCPClient.h"

namespace {

// Enough of a reply for an error message; a peer that floods us with lines
// must not make the message (or the error box) grow without end.
constexpr size_t KMaxReplyTextLength = 1024;

// The forms in which a peer could repeat the password: as given and as
// quoted on the wire. None for an empty password.
std::vector<std::string> PasswordForms(const std::string& APassword) {
  if (APassword.empty()) return {};
  return {APassword, detail::TorControlEscape(APassword)};
}

// Reads Tor's reply to ACommand up to its final line and raises unless it is
// a success. A reply is "NNN-text" lines, "NNN+text" lines each followed by
// a data block that ends with a line ".", and a final "NNN text" line; its
// status is that of the final line. The whole reply must arrive within
// ATimeout milliseconds, so a peer that trickles lines cannot hold us.
void ExpectSuccess(TIdIOHandler* AIO, const char* ACommand, int ATimeout, const std::string& APassword) {
  const std::uint64_t LStart = Ticks64();
  // Lines come as the bytes the peer sent, so that the password check below
  // sees exactly those.
  auto LReadLine = [&]() {
    const std::uint64_t LElapsed = GetElapsedTicks64(LStart);
    if (ATimeout <= 0 || LElapsed >= static_cast<std::uint64_t>(ATimeout))
      throw ETorControlError(FormatArgs(RSTorControlNoAnswer, ACommand, ATimeout));
    std::string LLine = AIO->ReadLn("\n", ATimeout - static_cast<int>(LElapsed), -1, IdTextEncoding_8Bit(),
                                    IdTextEncoding_8Bit());
    if (AIO->GetReadLnTimedOut())
      throw ETorControlError(FormatArgs(RSTorControlNoAnswer, ACommand, ATimeout));
    return LLine;
  };

  const std::vector<std::string> LPasswordForms = PasswordForms(APassword);
  std::string LText;
  bool LWithheld = false;
  for (;;) {
    const std::string LLine = LReadLine();
    // A password never spans lines, so looking at whole lines finds it
    // before the text is cut short.
    for (const std::string& LForm : LPasswordForms)
      if (LLine.find(LForm) != std::string::npos) LWithheld = true;
    // Lines are kept while there is room for a line break and a little of
    // the line.
    if (LText.size() + 2 < KMaxReplyTextLength) {
      if (!LText.empty()) LText += "\r\n";
      LText.append(LLine, 0, KMaxReplyTextLength - LText.size());
    }
    const char LSeparator = LLine.size() > 3 ? LLine[3] : ' ';
    if (LSeparator == '+') {
      // The data says nothing about the outcome; it is skipped.
      while (LReadLine() != ".") {
      }
    } else if (LSeparator != '-') {
      if (LLine.compare(0, 3, "250") == 0 && LSeparator == ' ') return;
      throw ETorControlError(FormatArgs(RSTorControlRefused, ACommand,
                                        LWithheld ? std::string(RSTorControlReplyWithheld) : LText));
    }
  }
}

}  // namespace

std::string detail::TorControlEscape(const std::string& AValue) {
  std::string LResult;
  LResult.reserve(AValue.size() + 2);
  for (char c : AValue) {
    if (c == '"' || c == '\\') LResult += '\\';
    LResult += c;
  }
  return LResult;
}

void detail::RenewTorCircuitAt(const std::string& AHost, std::uint16_t APort, const std::string& APassword,
                               int AReadTimeout) {
  // A line break would end the command line early and let the rest of the
  // value run as a command of its own.
  if (APassword.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw ETorControlError(RSTorControlPasswordBadCharacter);

  TOwnedPtr<TIdTCPClient> LClient(TComponent::Create<TIdTCPClient>());
  LClient->SetHost(AHost);
  LClient->SetPort(APort);
  // The client makes its own handler and frees it with itself.
  LClient->Connect();
  // On a failure the failure that ended the conversation is the one to
  // report, not one from closing afterwards.
  TScopeGuard LCloseQuietly([&] {
    try {
      LClient->Disconnect();
    } catch (...) {
    }
  });
  TIdIOHandler* LIO = LClient->GetIOHandler();
  // The password's own bytes: Tor compares them with what it hashed. The
  // handler's default text conversion would drop a line holding anything
  // beyond ASCII as a whole; for ASCII the bytes are the same.
  LIO->WriteLn("AUTHENTICATE \"" + TorControlEscape(APassword) + "\"", IdTextEncoding_8Bit(),
               IdTextEncoding_8Bit());
  ExpectSuccess(LIO, "AUTHENTICATE", AReadTimeout, APassword);
  LIO->WriteLn("SIGNAL NEWNYM");
  ExpectSuccess(LIO, "SIGNAL NEWNYM", AReadTimeout, APassword);
  LCloseQuietly.Dismiss();
  LClient->Disconnect();
}
