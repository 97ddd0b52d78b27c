// The settings file reader.
//
// Input: a flags byte (bit 0: the file is readable by its group, which a
// file holding a secret must not be; bit 1: writable by its group too,
// which no settings file may be), then the file's bytes.
//
// Properties:
// - the three settings read are exactly what the file's format gives
//   (computed here again from the format: lines "Key=Value", blanks around
//   key and value dropped, blank lines, comments and section headers
//   skipped, a later line winning), with no environment variable set;
// - a control password holding CR, LF or NUL is refused with ESettingsError
//   and never returned;
// - a file readable by its group is refused exactly when it holds a
//   non-empty control password or token, one writable by its group always;
// - an address setting taken from the file has a host of the settings'
//   rule (an IPv6 address that inet_pton reads, else a host name) and reads
//   back the same from its own text;
// - nothing but ESettingsError comes out.
#include "Settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "FuzzSupport.h"

namespace {

std::string GDirectory;

std::string TrimBlanks(const std::string& S) {
  const std::size_t LBegin = S.find_first_not_of(" \t");
  if (LBegin == std::string::npos) return std::string();
  return S.substr(LBegin, S.find_last_not_of(" \t") - LBegin + 1);
}

std::map<std::string, std::string> Expected(const std::string& AData) {
  std::map<std::string, std::string> LValues;
  for (std::string LLine : fuzz::SplitLines(AData)) {
    LLine = TrimBlanks(LLine);
    if (LLine.empty() || LLine[0] == '#' || LLine[0] == ';' || LLine[0] == '[') continue;
    const std::size_t LEq = LLine.find('=');
    if (LEq == std::string::npos) continue;
    LValues[TrimBlanks(LLine.substr(0, LEq))] = TrimBlanks(LLine.substr(LEq + 1));
  }
  return LValues;
}

void WriteFile(const std::string& AName, const std::string& AData, mode_t AMode) {
  const int LFile = open(AName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (LFile < 0) fuzz::Fail(__FILE__, __LINE__, "cannot write " + AName);
  std::size_t LDone = 0;
  while (LDone < AData.size()) {
    const ssize_t LWritten = write(LFile, AData.data() + LDone, AData.size() - LDone);
    if (LWritten <= 0) fuzz::Fail(__FILE__, __LINE__, "cannot write " + AName);
    LDone += static_cast<std::size_t>(LWritten);
  }
  fchmod(LFile, AMode);
  close(LFile);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  char LTemplate[] = "/tmp/exitwatch-fuzz-settings-XXXXXX";
  if (!mkdtemp(LTemplate)) fuzz::Fail(__FILE__, __LINE__, "mkdtemp");
  GDirectory = LTemplate;
  mkdir((GDirectory + "/exitwatch").c_str(), 0700);
  setenv("XDG_CONFIG_HOME", GDirectory.c_str(), 1);
  unsetenv("EXITWATCH_CONTROL_PASSWORD");
  unsetenv("EXITWATCH_GEO_SERVICE_HOST");
  unsetenv("EXITWATCH_GEO_SERVICE_TOKEN");
  unsetenv("EXITWATCH_TOR_SOCKS_ADDRESS");
  unsetenv("EXITWATCH_TOR_CONTROL_ADDRESS");
  std::atexit([] {
    rmdir((GDirectory + "/exitwatch").c_str());
    rmdir(GDirectory.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::uint8_t LFlags = R.Byte();
  const bool LOpen = (LFlags & 1) != 0;
  const bool LWritable = (LFlags & 2) != 0;
  const std::string LData = R.Rest();
  const std::string LName = SettingsFileName();
  FUZZ_CHECK(LName == GDirectory + "/exitwatch/settings.ini", "settings file " + LName);
  WriteFile(LName, LData, LWritable ? 0660 : LOpen ? 0640 : 0600);

  std::map<std::string, std::string> LExpected = Expected(LData);
  const std::string LPassword = LExpected["ControlPassword"];
  const std::string LHost = LExpected["GeoServiceHost"];
  const std::string LToken = LExpected["GeoServiceToken"];
  const bool LRefusedFile = LWritable || (LOpen && (!LPassword.empty() || !LToken.empty()));
  const bool LBadPassword = fuzz::HasLineBreakOrNul(LPassword);

  auto LRead = [&](const char* AWhat, auto ACall, const std::string& AExpected, bool ARefused) {
    try {
      const std::string LGot = ACall();
      FUZZ_CHECK(!ARefused, std::string(AWhat) + " read although it must be refused");
      FUZZ_CHECK(LGot == AExpected, std::string(AWhat) + " is " + fuzz::Shown(LGot) + ", the file says " +
                                        fuzz::Shown(AExpected));
    } catch (const ESettingsError& E) {
      FUZZ_CHECK(ARefused, std::string(AWhat) + " refused: " + E.Message());
    } catch (const std::exception& E) {
      fuzz::Fail(__FILE__, __LINE__, std::string(AWhat) + ": " + E.what());
    }
  };
  LRead(
      "ControlPassword", [] { return ControlPassword(); }, LPassword, LRefusedFile || LBadPassword);
  LRead(
      "GeoServiceHost", [] { return GeoServiceHost(); }, LHost, LRefusedFile);
  LRead(
      "GeoServiceToken", [] { return GeoServiceToken(); }, LToken, LRefusedFile);
  for (const bool LControl : {false, true}) {
    try {
      const TTorAddress LAddress = LControl ? TorControlAddress() : TorSocksAddress();
      FUZZ_CHECK(!LRefusedFile, "an address read from a file that must be refused");
      if (!LAddress.IsSocket()) {
        in6_addr LBinary;
        FUZZ_CHECK(LAddress.IPv6 ? inet_pton(AF_INET6, LAddress.Host.c_str(), &LBinary) == 1
                                 : IsHostName(LAddress.Host),
                   "address host " + fuzz::Shown(LAddress.Host));
      }
      FUZZ_CHECK(detail::ParseTorAddress(LAddress.Text(), LControl, "Key", "here") == LAddress,
                 "address " + fuzz::Shown(LAddress.Text()) + " reads back otherwise");
    } catch (const ESettingsError&) {
    } catch (const std::exception& E) {
      fuzz::Fail(__FILE__, __LINE__, std::string("address: ") + E.what());
    }
  }
  // Gone between inputs, so that a run that stops leaves no secret behind.
  unlink(LName.c_str());
  return 0;
}
