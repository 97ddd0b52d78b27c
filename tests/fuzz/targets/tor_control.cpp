// Tor's replies to the login and to SIGNAL NEWNYM, read by the circuit
// renewal through the in-memory handler, which the TCP client makes as its
// default handler.
//
// Input: a flags byte (bit 0: Tor goes silent at the end instead of
// closing), a byte of the largest receive (0: no limit), the control
// password on a line of its own, then Tor's bytes.
//
// Properties, against the control protocol's reply framing (computed here:
// "NNN-" lines, "NNN+" lines each followed by data up to a line ".", a
// final line whose status decides):
// - the renewal succeeds exactly when both final lines are "250 ...";
// - SIGNAL NEWNYM is written only after the whole first reply was read and
//   before any byte after it: the reader never takes a byte beyond a reply;
// - the commands written are AUTHENTICATE with the password quoted and
//   escaped, then SIGNAL NEWNYM, each ending in CR LF; a password with CR,
//   LF or NUL is refused before anything is connected or written;
// - a refusal whose reply repeats the password shows the withheld text,
//   never the reply; any refusal's text stays short;
// - nothing but the library's and the renewal's own errors comes out.
#include <string>
#include <vector>

#include "AppResourceStrings.h"
#include "FuzzSupport.h"
#include "IdIOHandler.h"
#include "MemoryIOHandler.h"
#include "TorControl.h"

namespace {

constexpr std::size_t MaxLine = 16384;

struct TReply {
  bool Complete = false;  // the final line came
  bool Success = false;
  std::size_t End = 0;  // where the reply (or what could be read of it) ends
  bool HasPassword = false;
};

// One reply from APos, as the control protocol frames it.
TReply ReadReply(const std::string& S, std::size_t APos, const std::vector<std::string>& AForms) {
  TReply R;
  R.End = APos;
  bool LInData = false;
  for (;;) {
    const std::size_t LF = S.find('\n', R.End);
    // A line cut off by the end of the bytes, or longer than a line may be,
    // ends the reading with an error.
    if (LF == std::string::npos || LF - R.End > MaxLine) return R;
    std::string LLine = S.substr(R.End, LF - R.End);
    if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
    R.End = LF + 1;
    if (LInData) {
      if (LLine == ".") LInData = false;
      continue;
    }
    for (const std::string& F : AForms)
      if (LLine.find(F) != std::string::npos) R.HasPassword = true;
    const char LSeparator = LLine.size() > 3 ? LLine[3] : ' ';
    if (LSeparator == '+') {
      LInData = true;
    } else if (LSeparator != '-') {
      R.Complete = true;
      R.Success = LLine.compare(0, 3, "250") == 0 && LSeparator == ' ';
      return R;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  TIdIOHandler::SetDefaultClass<fuzz::TMemoryIOHandler>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const bool LStall = (R.Byte() & 1) != 0;
  const std::uint8_t LSegment = R.Byte();
  const std::string LPassword = R.Until("\n");
  auto LScript = std::make_shared<fuzz::TMemoryScript>();
  LScript->Bytes = R.Rest();
  if (LSegment > 0) LScript->Segments = {LSegment, 1u + LSegment / 2u};
  LScript->StallAtEnd = LStall;
  fuzz::TMemoryIOHandler::SetNextScript(LScript);

  std::vector<std::string> LForms;
  if (!LPassword.empty()) LForms = {LPassword, detail::TorControlEscape(LPassword)};
  const TReply LFirst = ReadReply(LScript->Bytes, 0, LForms);
  const TReply LSecond = LFirst.Success ? ReadReply(LScript->Bytes, LFirst.End, LForms) : TReply{};
  const bool LBadPassword = fuzz::HasLineBreakOrNul(LPassword);
  const bool LExpected = !LBadPassword && LFirst.Success && LSecond.Success;

  std::string LMessage;
  bool LTorError = false;
  const bool LDone = FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    try {
      detail::RenewTorCircuitAt("127.0.0.1", 9051, LPassword, 5000);
    } catch (const ETorControlError& E) {
      LTorError = true;
      LMessage = E.Message();
      throw;
    } catch (const Exception& E) {
      LMessage = E.Message();
      throw;
    }
  });
  fuzz::TMemoryIOHandler::SetNextScript(nullptr);
  const std::string LInput = fuzz::Shown(LScript->Bytes);

  FUZZ_CHECK(LDone == LExpected,
             std::string(LDone ? "succeeded" : "failed (" + LMessage + ")") + " for " + LInput);
  if (LBadPassword) {
    FUZZ_CHECK(
        LScript->Opens == 0 && LScript->Written.empty() && LMessage == RSTorControlPasswordBadCharacter,
        "a password with a line break got as far as " + std::to_string(LScript->Opens) + " connections");
    return 0;
  }
  const std::string LLogin = "AUTHENTICATE \"" + detail::TorControlEscape(LPassword) + "\"\r\n";
  FUZZ_CHECK(
      !LScript->Writes.empty() && LScript->Writes[0].Bytes == LLogin && LScript->Writes[0].Consumed == 0,
      "the login line " +
          (LScript->Writes.empty() ? std::string("is missing") : fuzz::Shown(LScript->Writes[0].Bytes)));
  if (LFirst.Success) {
    FUZZ_CHECK(LScript->Writes.size() == 2 && LScript->Writes[1].Bytes == "SIGNAL NEWNYM\r\n",
               "SIGNAL NEWNYM after a successful login");
    FUZZ_CHECK(LScript->Writes[1].Consumed == LFirst.End,
               "SIGNAL NEWNYM written with " + std::to_string(LScript->Writes[1].Consumed) +
                   " bytes read; the first reply has " + std::to_string(LFirst.End) + " of " + LInput);
  } else {
    FUZZ_CHECK(LScript->Writes.size() == 1, "a command written after a refused login");
  }
  FUZZ_CHECK(LScript->Closed, "the connection was left open");
  const TReply& LLast = LFirst.Success ? LSecond : LFirst;
  if (LDone)
    FUZZ_CHECK(LScript->ConsumedAtClose == LSecond.End, "read " + std::to_string(LScript->ConsumedAtClose) +
                                                            " bytes; the replies have " +
                                                            std::to_string(LSecond.End));
  else
    FUZZ_CHECK(LScript->ConsumedAtClose <= LLast.End, "read " + std::to_string(LScript->ConsumedAtClose) +
                                                          " bytes before failing; the replies allow " +
                                                          std::to_string(LLast.End) + " of " + LInput);
  if (!LDone && LLast.Complete) {
    // A refusal (a final line that is no success) is the renewal's own
    // error with Tor's text, or the withheld text.
    FUZZ_CHECK(LTorError, "a refusal raised " + fuzz::Shown(LMessage));
    const char* LCommand = LFirst.Success ? "SIGNAL NEWNYM" : "AUTHENTICATE";
    if (LLast.HasPassword)
      FUZZ_CHECK(LMessage == FormatArgs(RSTorControlRefused, LCommand, RSTorControlReplyWithheld),
                 "a reply that repeats the password is shown: " + fuzz::Shown(LMessage));
    FUZZ_CHECK(LMessage.size() <= 1024 + 64,
               "a refusal text of " + std::to_string(LMessage.size()) + " bytes");
  }
  return 0;
}
