// Tor's control replies read by the control connection through the in-memory
// handler, which the TCP client makes as its default handler: the circuit
// renewal (a password login or, without one, PROTOCOLINFO and the login it
// offers, then SIGNAL NEWNYM), and a conversation of commands, GETINFO
// values and events with the pieces that read their texts.
//
// Input: a flags byte (bit 0: Tor goes silent at the end instead of
// closing; bit 1: a conversation instead of the renewal), a byte of the
// largest receive (0: no limit), a line (the control password, or the
// conversation's steps, one byte each), then Tor's bytes.
//
// Properties, against the control protocol's reply framing (computed here:
// "NNN-" lines, "NNN+" lines each followed by data up to a line ".", a
// final line; a reply with a 6xx status is an event, not an answer):
// - each command is written only after the answer to the one before was
//   read whole, and before any byte after it: the reader never takes a byte
//   beyond a reply, and no command follows a refusal;
// - the renewal succeeds exactly when every answer was "250 ..." and the
//   last was SIGNAL NEWNYM's; the first command is AUTHENTICATE with the
//   password quoted and escaped, or, without a password, PROTOCOLINFO 1; a
//   password with CR, LF or NUL is refused before anything is connected;
// - a refusal whose reply repeats the password (also split across its
//   lines, data lines included, or quoted) shows the withheld text, never
//   the reply; no error text holds the password, unless it is the note that
//   stands in for a whole message; every error text stays short, whatever
//   Tor sent;
// - a command's reply, an event and a GETINFO value are the lines, data
//   blocks and value the framing gives, events that come before an answer
//   are kept in order for later, up to the bounds on their number and bytes
//   (beyond them the command fails and nothing more is read), and a
//   reply's text for messages is its lines, each with its control
//   characters made visible, joined by CR LF, cut short;
// - the texts of a quoted string read back as they were escaped;
// - nothing but the library's and the control connection's own errors
//   comes out.
#include <cctype>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "AppResourceStrings.h"
#include "FuzzSupport.h"
#include "IdIOHandler.h"
#include "MemoryIOHandler.h"
#include "ShownText.h"
#include "TorController.h"
#include "TorExitLookup.h"
#include "TorTextForms.h"
#include "WindowRenewal.h"

namespace {

// The longest error text: a reply's text is cut at 1024 bytes, and the
// longest message around it is some 200.
constexpr std::size_t MaxMessage = 1024 + 512;
constexpr std::size_t MaxReplyText = 1024;

struct TLine {
  std::string Code;
  char Separator = ' ';
  std::string Text;
  std::string Data;
};

struct TReply {
  bool Complete = false;  // the final line came
  std::vector<TLine> Lines;
  std::size_t End = 0;    // where the reply (or what could be read of it) ends
  std::string Joined;     // the lines shown (ShownText), joined by CR LF
  std::string All;        // every line as it came, data lines too, each ended by LF
  std::size_t Bytes = 0;  // every line read, each with two bytes for its line break
  bool HasSecret = false;

  bool IsEvent() const { return Complete && !Lines.back().Code.empty() && Lines.back().Code[0] == '6'; }
  bool IsSuccess() const { return Complete && Lines.back().Code == "250" && Lines.back().Separator == ' '; }
};

// AText as a secret is looked for in it: a secret split across lines or
// quoted is still found, so CR, LF (also as "\\r" and "\\n") and double
// quotes are left out, and so is a reply code after a line break.
std::string Compared(const std::string& AText) {
  std::string R;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    bool LBreak = AText[i] == '\n';
    if (AText[i] == '\\' && i + 1 < AText.size() && (AText[i + 1] == 'n' || AText[i + 1] == 'r')) {
      LBreak = AText[++i] == 'n';
    } else if (AText[i] == '\r' || AText[i] == '"') {
      continue;
    } else if (!LBreak) {
      R += AText[i];
      continue;
    }
    if (LBreak && i + 4 < AText.size() && std::isdigit(static_cast<unsigned char>(AText[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(AText[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(AText[i + 3])) &&
        (AText[i + 4] == ' ' || AText[i + 4] == '-' || AText[i + 4] == '+'))
      i += 4;
  }
  return R;
}

// AText with ShownText's forms read back ("\\n", "\\xHH", "\\u00HH" as
// the bytes they stand for), so that the letters of a form are not taken
// for text of the reply.
std::string Unshown(const std::string& AText) {
  std::string R;
  auto Hex = [&](std::size_t APos, std::size_t ACount) {
    int LValue = 0;
    for (std::size_t i = APos; i < APos + ACount; ++i) {
      if (i >= AText.size() || !std::isxdigit(static_cast<unsigned char>(AText[i]))) return -1;
      LValue = LValue * 16 + (std::isdigit(static_cast<unsigned char>(AText[i]))
                                  ? AText[i] - '0'
                                  : std::toupper(static_cast<unsigned char>(AText[i])) - 'A' + 10);
    }
    return LValue;
  };
  for (std::size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '\\' && i + 1 < AText.size()) {
      const char c = AText[i + 1];
      if (c == 'n' || c == 'r' || c == 't') {
        R += c == 'n' ? '\n' : c == 'r' ? '\r' : '\t';
        ++i;
        continue;
      }
      if (c == 'x' && Hex(i + 2, 2) >= 0) {
        R += static_cast<char>(Hex(i + 2, 2));
        i += 3;
        continue;
      }
      if (c == 'u' && Hex(i + 2, 4) >= 0) {
        const int LCode = Hex(i + 2, 4);
        R += static_cast<char>(0xC0 | (LCode >> 6));
        R += static_cast<char>(0x80 | (LCode & 0x3F));
        i += 5;
        continue;
      }
    }
    R += AText[i];
  }
  return R;
}

// One reply from APos, as the control protocol frames it.
TReply ReadReply(const std::string& S, std::size_t APos, const std::vector<std::string>& ASecrets) {
  TReply R;
  R.End = APos;
  TLine* LData = nullptr;
  bool LFirstData = true;
  for (;;) {
    const std::size_t LF = S.find('\n', R.End);
    // A line cut off by the end of the bytes ends the reading with an error.
    if (LF == std::string::npos) return R;
    std::string LLine = S.substr(R.End, LF - R.End);
    if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
    R.End = LF + 1;
    R.Bytes += LLine.size() + 2;
    R.All += LLine + "\n";
    if (LData) {
      if (LLine == ".") {
        LData = nullptr;
        continue;
      }
      if (!LFirstData) LData->Data += '\n';
      LFirstData = false;
      LData->Data += LLine.compare(0, 2, "..") == 0 ? LLine.substr(1) : LLine;
      continue;
    }
    if (!R.Joined.empty()) R.Joined += "\r\n";
    R.Joined += ShownText(LLine);
    TLine L;
    L.Code = LLine.substr(0, 3);
    L.Separator = LLine.size() > 3 ? LLine[3] : ' ';
    if (LLine.size() > 4) L.Text = LLine.substr(4);
    R.Lines.push_back(L);
    if (L.Separator == '+') {
      LData = &R.Lines.back();
      LFirstData = true;
    } else if (L.Separator != '-') {
      R.Complete = true;
      for (const std::string& F : ASecrets)
        if (!Compared(F).empty() && Compared(R.All).find(Compared(F)) != std::string::npos)
          R.HasSecret = true;
      return R;
    }
  }
}

// The answer to a command from APos: events before it are put in AEvents,
// which holds those kept before. An event beyond the bounds on those kept
// ends the reading: the answer returned is then incomplete, and ends where
// that event ends.
TReply ReadAnswer(const std::string& S, std::size_t APos, const std::vector<std::string>& ASecrets,
                  std::deque<TReply>& AEvents) {
  std::size_t LBytes = 0;
  for (const TReply& E : AEvents) LBytes += E.Bytes;
  for (;;) {
    TReply R = ReadReply(S, APos, ASecrets);
    if (!R.IsEvent()) return R;
    if (AEvents.size() >= KTorMaxBufferedEvents || R.Bytes > KTorMaxBufferedEventBytes - LBytes) {
      TReply LFlooded;
      LFlooded.End = R.End;
      return LFlooded;
    }
    LBytes += R.Bytes;
    AEvents.push_back(R);
    APos = R.End;
  }
}

bool SameReply(const TTorReply& A, const TReply& B) {
  if (!B.Complete || A.Lines.size() != B.Lines.size()) return false;
  for (std::size_t i = 0; i < B.Lines.size(); ++i)
    if (A.Lines[i].Code != B.Lines[i].Code || A.Lines[i].Separator != B.Lines[i].Separator ||
        A.Lines[i].Text != B.Lines[i].Text || A.Lines[i].Data != B.Lines[i].Data)
      return false;
  // No secrets in a conversation: the text is the lines, cut short.
  return A.Withheld.empty() && A.Text.size() <= MaxReplyText &&
         B.Joined.compare(0, A.Text.size(), A.Text) == 0 &&
         (A.Text.size() == B.Joined.size() || A.Text.size() + 2 >= MaxReplyText - 2);
}

std::string Describe(const TReply& R) {
  return fuzz::Shown(R.Joined);
}

// Runs ACall; notes the message of the library error it raised.
template <class F>
bool Run(std::string& VMessage, bool& VTorError, F&& ACall) {
  VMessage.clear();
  VTorError = false;
  return FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    try {
      ACall();
    } catch (const ETorControlError& E) {
      VTorError = true;
      VMessage = E.Message();
      throw;
    } catch (const Exception& E) {
      VMessage = E.Message();
      throw;
    }
  });
}

// The texts of a reply line that the exit lookup reads: no property but
// that they end and raise nothing, and what they find is well formed.
void ReadTexts(const std::string& AText) {
  const std::vector<detail::TTorToken> LTokens = detail::SplitTorLine(AText);
  for (const detail::TTorToken& T : LTokens)
    FUZZ_CHECK(T.Key.find(' ') == std::string::npos && T.Key.find('=') == std::string::npos,
               "a key with a blank or '=' in " + fuzz::Shown(AText));
  const std::optional<TTorRelay> LRelay = ExitOfCircuit(AText, "1");
  if (LRelay) {
    FUZZ_CHECK(LRelay->Fingerprint.size() == 40 &&
                   LRelay->Fingerprint.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos,
               "an exit fingerprint " + fuzz::Shown(LRelay->Fingerprint));
  }
  (void)AddressOfRouterStatus(AText);
  // Escaping and reading back.
  FUZZ_CHECK(detail::TorUnescape(detail::TorControlEscape(AText)) == AText,
             "escaped and read back: " + fuzz::Shown(AText));
  const std::vector<detail::TTorToken> LQuoted = detail::SplitTorLine(
      "K=\"" + detail::TorControlEscape(AText) + "\" \"" + detail::TorControlEscape(AText) + "\"");
  FUZZ_CHECK(LQuoted.size() == 2 && LQuoted[0].Key == "K" && LQuoted[0].Value == AText &&
                 LQuoted[1].Key.empty() && LQuoted[1].Value == AText,
             "quoted values read back from " + fuzz::Shown(AText));
}

void Renewal(fuzz::TReader& R, bool AStall, std::uint8_t ASegment) {
  const std::string LPassword = R.Until("\n");
  auto LScript = std::make_shared<fuzz::TMemoryScript>();
  LScript->Bytes = R.Rest();
  if (ASegment > 0) LScript->Segments = {ASegment, 1u + ASegment / 2u};
  LScript->StallAtEnd = AStall;
  fuzz::TMemoryIOHandler::SetNextScript(LScript);

  std::vector<std::string> LSecrets;
  if (!LPassword.empty()) LSecrets = {LPassword, detail::TorControlEscape(LPassword)};
  const bool LBadPassword = fuzz::HasLineBreakOrNul(LPassword);

  std::string LMessage;
  bool LTorError = false;
  const bool LDone =
      Run(LMessage, LTorError, [&] { detail::RenewTorCircuitAt("127.0.0.1", 9051, LPassword, 5000); });
  fuzz::TMemoryIOHandler::SetNextScript(nullptr);
  const std::string LInput = fuzz::Shown(LScript->Bytes);
  FUZZ_CHECK(LMessage.size() <= MaxMessage, "an error text of " + std::to_string(LMessage.size()) + " bytes");

  if (LBadPassword) {
    FUZZ_CHECK(
        !LDone && LScript->Opens == 0 && LScript->Written.empty() &&
            LMessage == RSTorControlPasswordBadCharacter,
        "a password with a line break got as far as " + std::to_string(LScript->Opens) + " connections");
    return;
  }
  const auto& W = LScript->Writes;
  const std::string LFirst = LPassword.empty()
                                 ? "PROTOCOLINFO 1\r\n"
                                 : "AUTHENTICATE \"" + detail::TorControlEscape(LPassword) + "\"\r\n";
  FUZZ_CHECK(!W.empty() && W[0].Bytes == LFirst && W[0].Consumed == 0,
             "the first command " + (W.empty() ? std::string("is missing") : fuzz::Shown(W[0].Bytes)));

  // Command and answer in lock step: each command after the answer to the
  // one before, which succeeded.
  std::vector<TReply> LAnswers;
  std::deque<TReply> LKept;  // nothing takes the events of a renewal
  std::size_t LPos = 0;
  for (std::size_t i = 0; i < W.size(); ++i) {
    FUZZ_CHECK(W[i].Bytes.size() >= 2 && W[i].Bytes.compare(W[i].Bytes.size() - 2, 2, "\r\n") == 0 &&
                   !fuzz::HasLineBreakOrNul(W[i].Bytes.substr(0, W[i].Bytes.size() - 2)),
               "a command line " + fuzz::Shown(W[i].Bytes));
    if (i > 0) {
      FUZZ_CHECK(LAnswers.back().IsSuccess(), "a command after the refusal " + Describe(LAnswers.back()));
      FUZZ_CHECK(W[i].Consumed == LPos,
                 fuzz::Shown(W[i].Bytes) + " written with " + std::to_string(W[i].Consumed) +
                     " bytes read; the answers before it end at " + std::to_string(LPos) + " of " + LInput);
    }
    LAnswers.push_back(ReadAnswer(LScript->Bytes, LPos, LSecrets, LKept));
    LPos = LAnswers.back().End;
  }
  const TReply& LLast = LAnswers.back();
  const bool LExpected = W.back().Bytes == "SIGNAL NEWNYM\r\n" && LLast.IsSuccess();
  FUZZ_CHECK(LDone == LExpected,
             std::string(LDone ? "succeeded" : "failed (" + LMessage + ")") + " for " + LInput);
  FUZZ_CHECK(LScript->Closed, "the connection was left open");
  if (LDone) {
    FUZZ_CHECK(LScript->ConsumedAtClose == LPos, "read " + std::to_string(LScript->ConsumedAtClose) +
                                                     " bytes; the answers have " + std::to_string(LPos));
    if (LPassword.empty())
      FUZZ_CHECK(W.size() == 3 && W[1].Bytes == "AUTHENTICATE\r\n" &&
                     LAnswers[0].Joined.find("NULL") != std::string::npos,
                 "a login without a password other than the one Tor offers without one");
    else
      FUZZ_CHECK(W.size() == 2, "a password login with " + std::to_string(W.size()) + " commands");
    return;
  }
  FUZZ_CHECK(LScript->ConsumedAtClose <= LPos, "read " + std::to_string(LScript->ConsumedAtClose) +
                                                   " bytes before failing; the answers allow " +
                                                   std::to_string(LPos) + " of " + LInput);
  if (LLast.Complete && !LLast.IsSuccess()) {
    // A refusal is the control connection's own error with Tor's text, or
    // the withheld text.
    FUZZ_CHECK(LTorError, "a refusal raised " + fuzz::Shown(LMessage));
    const char* LCommand = W.size() == 1 ? "AUTHENTICATE" : "SIGNAL NEWNYM";
    const std::string LWholeNote = FormatArgs(RSMessageWithheld, RSSecretPassword);
    if (LLast.HasSecret)
      FUZZ_CHECK(LMessage == FormatArgs(RSTorControlRefused, LCommand, RSTorControlReplyWithheld) ||
                     LMessage == LWholeNote,
                 "a reply that repeats the password is shown: " + fuzz::Shown(LMessage));
    if (!Compared(LPassword).empty() && LMessage != LWholeNote)
      FUZZ_CHECK(Compared(Unshown(LMessage)).find(Compared(LPassword)) == std::string::npos,
                 "a message that holds the password: " + fuzz::Shown(LMessage));
  }
}

void Conversation(fuzz::TReader& R, bool AStall, std::uint8_t ASegment) {
  const std::string LSteps = R.Until("\n");
  auto LScript = std::make_shared<fuzz::TMemoryScript>();
  LScript->Bytes = R.Rest();
  if (ASegment > 0) LScript->Segments = {ASegment, 1u + ASegment / 2u};
  LScript->StallAtEnd = AStall;
  fuzz::TMemoryIOHandler::SetNextScript(LScript);
  const std::string& S = LScript->Bytes;
  const std::string LInput = fuzz::Shown(S);

  TTorAddress LAddress;
  LAddress.Host = "127.0.0.1";
  LAddress.Port = 9051;
  TTorController LTor(LAddress, 5000);
  std::string LMessage;
  bool LTorError = false;
  if (!Run(LMessage, LTorError, [&] { LTor.Connect(); })) {
    fuzz::TMemoryIOHandler::SetNextScript(nullptr);
    return;
  }
  fuzz::TMemoryIOHandler::SetNextScript(nullptr);

  std::deque<TReply> LEvents;  // kept by the controller, as framed here
  std::size_t LPos = 0;
  for (const char LStep : LSteps) {
    const std::size_t LWrites = LScript->Writes.size();
    bool LOk = true;
    switch (static_cast<unsigned char>(LStep) % 3) {
      case 0: {
        // A command and its answer, whatever it is.
        TTorReply LGot;
        LOk = Run(LMessage, LTorError, [&] { LGot = LTor.Command("GETINFO version", "GETINFO"); });
        // A peer that has closed may refuse the command itself.
        if (LScript->Writes.size() == LWrites) {
          FUZZ_CHECK(!LOk, "a command answered without being written");
          break;
        }
        FUZZ_CHECK(LScript->Writes.size() == LWrites + 1 &&
                       LScript->Writes.back().Bytes == "GETINFO version\r\n" &&
                       LScript->Writes.back().Consumed == LPos,
                   "the command written with " + std::to_string(LScript->Writes.back().Consumed) +
                       " bytes read, not " + std::to_string(LPos));
        const TReply LAnswer = ReadAnswer(S, LPos, {}, LEvents);
        FUZZ_CHECK(LOk == LAnswer.Complete, std::string(LOk ? "an answer" : "no answer (" + LMessage + ")") +
                                                " from " + std::to_string(LPos) + " of " + LInput);
        if (!LOk) break;
        FUZZ_CHECK(SameReply(LGot, LAnswer),
                   "the answer " + fuzz::Shown(LGot.Text) + " is not " + Describe(LAnswer));
        for (const TTorReplyLine& L : LGot.Lines) {
          ReadTexts(L.Text);
          ReadTexts(L.Data);
        }
        LPos = LAnswer.End;
        break;
      }
      case 1: {
        // A GETINFO value: a one-line answer or a data block.
        std::string LValue;
        LOk = Run(LMessage, LTorError, [&] { LValue = LTor.GetInfo("circuit-status"); });
        if (LScript->Writes.size() == LWrites) {
          FUZZ_CHECK(!LOk, "a GETINFO answered without being written");
          break;
        }
        FUZZ_CHECK(LScript->Writes.size() == LWrites + 1 &&
                       LScript->Writes.back().Bytes == "GETINFO circuit-status\r\n" &&
                       LScript->Writes.back().Consumed == LPos,
                   "GETINFO written with " + std::to_string(LScript->Writes.back().Consumed) +
                       " bytes read, not " + std::to_string(LPos));
        FUZZ_CHECK(LMessage.size() <= MaxMessage,
                   "an error text of " + std::to_string(LMessage.size()) + " bytes");
        const TReply LAnswer = ReadAnswer(S, LPos, {}, LEvents);
        std::optional<std::string> LExpected;
        if (LAnswer.IsSuccess())
          for (const TLine& L : LAnswer.Lines)
            if (!LExpected && L.Text.compare(0, 15, "circuit-status=") == 0)
              LExpected = L.Separator == '+' ? L.Data : L.Text.substr(15);
        FUZZ_CHECK(LOk == LExpected.has_value() && (!LOk || LValue == *LExpected),
                   std::string(LOk ? "the value " + fuzz::Shown(LValue) : "no value (" + LMessage + ")") +
                       " from " + Describe(LAnswer));
        if (LAnswer.Complete) {
          // A refusal or a missing value leaves the connection as it was.
          FUZZ_CHECK(LOk || LTorError, "a complete answer raised " + fuzz::Shown(LMessage));
          LPos = LAnswer.End;
          LOk = true;
        }
        if (LExpected) ReadTexts(*LExpected);
        break;
      }
      case 2: {
        // The next event: a kept one first.
        std::optional<TTorReply> LGot;
        LOk = Run(LMessage, LTorError, [&] { LGot = LTor.NextEvent(0); });
        FUZZ_CHECK(LScript->Writes.size() == LWrites, "an event wait wrote a command");
        if (!LEvents.empty()) {
          FUZZ_CHECK(LOk && LGot && SameReply(*LGot, LEvents.front()),
                     "the kept event " + Describe(LEvents.front()));
          LEvents.pop_front();
        } else if (LPos == S.size() && LOk) {
          FUZZ_CHECK(!LGot, "an event out of nothing");
        } else if (LOk && LGot) {
          const TReply LEvent = ReadReply(S, LPos, {});
          FUZZ_CHECK(LEvent.IsEvent() && SameReply(*LGot, LEvent),
                     "the event " + fuzz::Shown(LGot->Text) + " is not " + Describe(LEvent));
          LPos = LEvent.End;
        } else if (!LOk) {
          const TReply LReply = ReadReply(S, LPos, {});
          if (LReply.Complete) {
            FUZZ_CHECK(!LReply.IsEvent() && LTorError, "a complete event raised " + fuzz::Shown(LMessage));
            LOk = false;
          }
        } else {
          fuzz::Fail(__FILE__, __LINE__,
                     "no event with bytes waiting at " + std::to_string(LPos) + " of " + LInput);
        }
        if (LOk && LGot) {
          const std::optional<TTorStreamEvent> LStream = ParseStreamEvent(*LGot);
          if (LStream)
            FUZZ_CHECK(
                LGot->Lines.size() == 1 &&
                    LGot->Lines[0].Text.compare(LGot->Lines[0].Text.find_first_not_of(' '), 6, "STREAM") == 0,
                "a stream event from " + fuzz::Shown(LGot->Text));
        }
        break;
      }
    }
    FUZZ_CHECK(LMessage.size() <= MaxMessage,
               "an error text of " + std::to_string(LMessage.size()) + " bytes");
    if (!LOk) break;
  }
  LTor.Disconnect();
  FUZZ_CHECK(LScript->Closed, "the connection was left open");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  TIdIOHandler::SetDefaultClass<fuzz::TMemoryIOHandler>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::uint8_t LFlags = R.Byte();
  const std::uint8_t LSegment = R.Byte();
  if (LFlags & 2)
    Conversation(R, (LFlags & 1) != 0, LSegment);
  else
    Renewal(R, (LFlags & 1) != 0, LSegment);
  return 0;
}
