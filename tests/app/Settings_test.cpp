#include "Settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IdStack.h"
#include "ReturnsWithin.h"

namespace {

const char* const KVariables[] = {"EXITWATCH_CONTROL_PASSWORD",
                                  "EXITWATCH_GEO_SERVICE_HOST",
                                  "EXITWATCH_GEO_SERVICE_TOKEN",
                                  "EXITWATCH_GEO_SERVICE_SCHEME",
                                  "EXITWATCH_GEO_SERVICE_CA_FILE",
                                  "EXITWATCH_TOR_SOCKS_ADDRESS",
                                  "EXITWATCH_TOR_CONTROL_ADDRESS",
                                  "XDG_CONFIG_HOME",
                                  "HOME"};

// Each test gets an empty configuration home of its own, and the variables
// the settings read are put back afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* LName : KVariables) {
      const char* LValue = std::getenv(LName);
      FSaved.emplace_back(LName, LValue ? std::optional<std::string>(LValue) : std::nullopt);
    }
    char LTemplate[] = "/tmp/exitwatch-settings-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(LTemplate));
    FRoot = LTemplate;
    for (const char* LName : KVariables) unsetenv(LName);
    setenv("XDG_CONFIG_HOME", FRoot.c_str(), 1);
    FFile = FRoot + "/exitwatch/settings.ini";
  }
  void TearDown() override {
    for (const auto& [LName, LValue] : FSaved) {
      if (LValue)
        setenv(LName.c_str(), LValue->c_str(), 1);
      else
        unsetenv(LName.c_str());
    }
    std::filesystem::remove_all(FRoot);
  }

  void WriteFile(const std::string& AText, mode_t AMode = 0600) {
    mkdir((FRoot + "/exitwatch").c_str(), 0700);
    {
      std::ofstream LOut(FFile, std::ios::binary | std::ios::trunc);
      LOut << AText;
    }
    ASSERT_EQ(0, chmod(FFile.c_str(), AMode));
  }

  std::string FRoot;
  std::string FFile;
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

// The message of the ESettingsError that ARead raises; empty if none.
std::string RefusalOf(const std::function<std::string()>& ARead) {
  try {
    ARead();
  } catch (const ESettingsError& E) {
    return E.Message();
  }
  return std::string();
}

std::string TextOf(const std::string& APath) {
  std::ifstream LIn(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(LIn), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(SettingsTest, NoFileAndNoVariablesGiveEmptyDefaults) {
  EXPECT_EQ(FFile, SettingsFileName());
  EXPECT_EQ("", ControlPassword());
  EXPECT_EQ("", GeoServiceHost());
  EXPECT_EQ("", GeoServiceToken());
}

TEST_F(SettingsTest, FileLocationFollowsXdgConfigHomeThenHome) {
  struct TCase {
    const char* XdgConfigHome;  // null: unset
    const char* Home;
    std::string Expected;
  };
  const TCase LCases[] = {
      {"/etc/xdg-test", "/home/u", "/etc/xdg-test/exitwatch/settings.ini"},
      {nullptr, "/home/u", "/home/u/.config/exitwatch/settings.ini"},
      // An empty or relative value is ignored, as the XDG rules say.
      {"", "/home/u", "/home/u/.config/exitwatch/settings.ini"},
      {"relative/dir", "/home/u", "/home/u/.config/exitwatch/settings.ini"},
  };
  for (const TCase& LCase : LCases) {
    if (LCase.XdgConfigHome)
      setenv("XDG_CONFIG_HOME", LCase.XdgConfigHome, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", LCase.Home, 1);
    EXPECT_EQ(LCase.Expected, SettingsFileName());
  }
}

TEST_F(SettingsTest, ReadsTheFile) {
  WriteFile(
      "# exitwatch settings\r\n"
      "[exitwatch]\r\n"
      "  ControlPassword = abcd-efgh  \r\n"
      "; a comment\n"
      "GeoServiceHost=geo.example\n"
      "not a setting\n"
      "Unknown=ignored\n"
      "GeoServiceToken=0123456789abcd\n"
      "GeoServiceHost=later.example");
  EXPECT_EQ("abcd-efgh", ControlPassword());
  // A later line overrides an earlier one; the last line needs no line end.
  EXPECT_EQ("later.example", GeoServiceHost());
  EXPECT_EQ("0123456789abcd", GeoServiceToken());
}

TEST_F(SettingsTest, EnvironmentWinsOverTheFile) {
  WriteFile("ControlPassword=file-pass\nGeoServiceHost=file.example\nGeoServiceToken=filetoken\n");
  struct TCase {
    const char* Variable;
    std::function<std::string()> Read;
    std::string FromFile;
  };
  const TCase LCases[] = {
      {"EXITWATCH_CONTROL_PASSWORD", ControlPassword, "file-pass"},
      {"EXITWATCH_GEO_SERVICE_HOST", GeoServiceHost, "file.example"},
      {"EXITWATCH_GEO_SERVICE_TOKEN", GeoServiceToken, "filetoken"},
  };
  for (const TCase& LCase : LCases) {
    EXPECT_EQ(LCase.FromFile, LCase.Read()) << LCase.Variable;
    setenv(LCase.Variable, "from-env", 1);
    EXPECT_EQ("from-env", LCase.Read()) << LCase.Variable;
    // Set to the empty string still counts as set.
    setenv(LCase.Variable, "", 1);
    EXPECT_EQ("", LCase.Read()) << LCase.Variable;
    unsetenv(LCase.Variable);
  }
}

TEST_F(SettingsTest, FileWithASecretThatOthersCanReadIsRefused) {
  enum TRefusal { rNone, rReadable, rWritable };
  struct TCase {
    const char* Contents;
    mode_t Mode;
    TRefusal Refused;
  };
  const TCase LCases[] = {
      {"ControlPassword=abcd-efgh\n", 0600, rNone},
      {"ControlPassword=abcd-efgh\n", 0400, rNone},
      {"ControlPassword=abcd-efgh\n", 0640, rReadable},
      {"ControlPassword=abcd-efgh\n", 0604, rReadable},
      {"ControlPassword=abcd-efgh\n", 0644, rReadable},
      // Writable by the group: refused as such, secret or not.
      {"ControlPassword=abcd-efgh\n", 0620, rWritable},
      {"GeoServiceToken=0123456789abcd\n", 0644, rReadable},
      // Nothing secret in it: anyone may read it.
      {"GeoServiceHost=geo.example\n", 0644, rNone},
      {"ControlPassword=\nGeoServiceHost=geo.example\n", 0644, rNone},
  };
  const std::string LMessages[] = {
      "",
      "Settings file " + FFile +
          " holds a secret but can be read by group or others, so it is refused. Run \"chmod 600 " + FFile +
          "\" to fix it.",
      "Settings file " + FFile +
          " can be written by group or others, who could so choose where exitwatch connects and sends the "
          "token, so it is refused. Run \"chmod 600 " +
          FFile + "\" to fix it.",
  };
  for (const TCase& LCase : LCases) {
    WriteFile(LCase.Contents, LCase.Mode);
    // The whole file is refused, whichever setting is read from it.
    for (const auto& LRead : {ControlPassword, GeoServiceHost, GeoServiceToken}) {
      std::string LRefusal = RefusalOf(LRead);
      EXPECT_EQ(LMessages[LCase.Refused], LRefusal) << LCase.Contents << std::oct << LCase.Mode;
      EXPECT_EQ(std::string::npos, LRefusal.find("abcd-efgh"));
      EXPECT_EQ(std::string::npos, LRefusal.find("0123456789abcd"));
    }
  }
  // A value from the environment needs no file at all.
  WriteFile("ControlPassword=abcd-efgh\n", 0644);
  setenv("EXITWATCH_CONTROL_PASSWORD", "env-pass", 1);
  EXPECT_EQ("env-pass", ControlPassword());
}

TEST_F(SettingsTest, RefusalQuotesAPathForTheShell) {
  const std::string LHome = FRoot + "/it's mine";
  const std::string LFile = LHome + "/exitwatch/settings.ini";
  std::filesystem::create_directories(LHome + "/exitwatch");
  std::ofstream(LFile) << "ControlPassword=abcd-efgh\n";
  ASSERT_EQ(0, chmod(LFile.c_str(), 0644));
  setenv("XDG_CONFIG_HOME", LHome.c_str(), 1);
  EXPECT_NE(
      std::string::npos,
      RefusalOf(ControlPassword).find("\"chmod 600 '" + FRoot + "/it'\\''s mine/exitwatch/settings.ini'\""));
}

// Whoever may write the file chooses where the commands connect, the
// service, its scheme and the authorities trusted, and so where the token
// goes: a file that group or others can write is refused whatever it
// holds (a secret too, see above), and whichever setting is read.
TEST_F(SettingsTest, FileThatGroupOrOthersCanWriteIsRefused) {
  const std::string LMessage = "Settings file " + FFile +
                               " can be written by group or others, who could so choose where exitwatch "
                               "connects and sends the token, so it is refused. Run \"chmod 600 " +
                               FFile + "\" to fix it.";
  const char* const LContents[] = {
      "",
      "TorSocksAddress=127.0.0.1:9150\n",
      "GeoServiceHost=geo.example\nGeoServiceScheme=https\nGeoServiceCAFile=/tmp/ca.pem\n",
  };
  struct TCase {
    mode_t Mode;
    bool Refused;
  };
  const TCase LCases[] = {
      {0600, false}, {0644, false}, {0444, false}, {0620, true}, {0602, true},
      {0660, true},  {0666, true},  {0622, true},  {0464, true}, {0446, true},
  };
  const std::function<std::string()> LReads[] = {
      ControlPassword,
      GeoServiceHost,
      CheckedGeoServiceScheme,
      [] { return TorSocksAddress().Text(); },
      [] { return TorControlAddress().Text(); },
  };
  for (const char* LText : LContents) {
    for (const TCase& LCase : LCases) {
      SCOPED_TRACE(testing::Message() << LText << std::oct << LCase.Mode);
      WriteFile(LText, LCase.Mode);
      for (const auto& LRead : LReads) EXPECT_EQ(LCase.Refused ? LMessage : "", RefusalOf(LRead));
    }
  }
  // The environment's values need no file: it is not read for them.
  WriteFile("TorSocksAddress=127.0.0.1:9150\n", 0666);
  setenv("EXITWATCH_TOR_SOCKS_ADDRESS", "127.0.0.1:9050", 1);
  EXPECT_EQ("127.0.0.1:9050", TorSocksAddress().Text());
}

// A settings file holds a few lines; a larger one than KMaxSettingsFileSize
// is refused before it is read (a file of 1 GiB would cost seconds and
// gigabytes), whichever setting asks.
TEST_F(SettingsTest, FileLargerThanTheLimitIsRefused) {
  EXPECT_EQ(64u * 1024, KMaxSettingsFileSize);
  const std::string LMessage = "Settings file " + FFile +
                               " is larger than 64 KiB, so it is refused. Its settings take a few lines of "
                               "Key=Value.";
  // The file's settings, then comment lines to make up ASize bytes.
  auto Padded = [](size_t ASize) {
    std::string LText = "GeoServiceHost=geo.example\n";
    while (LText.size() < ASize)
      LText += "#" + std::string(std::min<size_t>(ASize - LText.size(), 80) - 1, 'x') + "\n";
    LText.resize(ASize, '\n');
    return LText;
  };
  struct TCase {
    size_t Size;
    bool Refused;
  };
  const TCase LCases[] = {
      {KMaxSettingsFileSize - 1, false},
      {KMaxSettingsFileSize, false},
      {KMaxSettingsFileSize + 1, true},
      {4 * KMaxSettingsFileSize, true},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Size);
    WriteFile(Padded(LCase.Size));
    ASSERT_EQ(LCase.Size, std::filesystem::file_size(FFile));
    EXPECT_EQ(LCase.Refused ? LMessage : "", RefusalOf(GeoServiceHost));
    EXPECT_EQ(LCase.Refused ? LMessage : "", RefusalOf(CheckedGeoServiceScheme));
    if (!LCase.Refused) {
      EXPECT_EQ("geo.example", GeoServiceHost());
    }
  }
  // A sparse file of 1 GiB: refused by its size, without reading it.
  WriteFile("GeoServiceHost=geo.example\n");
  ASSERT_EQ(0, truncate(FFile.c_str(), off_t(1) << 30));
  std::string LRefusal;
  EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(2), [&] { LRefusal = RefusalOf(GeoServiceHost); }));
  EXPECT_EQ(LMessage, LRefusal);
}

// Within a command (a TSettingsScope) the file is read once: every setting
// of the command comes from that one reading, its refusal included, and
// the next command reads the file again.
TEST_F(SettingsTest, AScopeReadsTheFileOnceForAllItsSettings) {
  WriteFile("GeoServiceHost=first.example\n");
  {
    const TSettingsScope LScope;
    EXPECT_EQ("first.example", GeoServiceHost());
    WriteFile("GeoServiceHost=second.example\nTorSocksAddress=127.0.0.1:9150\n");
    EXPECT_EQ("first.example", GeoServiceHost());
    EXPECT_EQ("127.0.0.1:9050", TorSocksAddress().Text());
    {
      // An inner scope is part of the same command.
      const TSettingsScope LInner;
      EXPECT_EQ("first.example", GeoServiceHost());
    }
    EXPECT_EQ("first.example", GeoServiceHost());
    // Another thread is another command: it reads the file itself.
    std::string LOnOtherThread;
    std::thread([&] { LOnOtherThread = GeoServiceHost(); }).join();
    EXPECT_EQ("second.example", LOnOtherThread);
  }
  // Without a scope, each read reads the file.
  EXPECT_EQ("second.example", GeoServiceHost());
  {
    const TSettingsScope LScope;
    EXPECT_EQ("127.0.0.1:9150", TorSocksAddress().Text());
    // The environment wins over the file, in a scope too.
    setenv("EXITWATCH_GEO_SERVICE_HOST", "env.example", 1);
    EXPECT_EQ("env.example", GeoServiceHost());
    unsetenv("EXITWATCH_GEO_SERVICE_HOST");
    EXPECT_EQ("second.example", GeoServiceHost());
  }

  // A refusal is read once as well.
  const std::string LWritable = "Settings file " + FFile +
                                " can be written by group or others, who could so choose where exitwatch "
                                "connects and sends the token, so it is refused. Run \"chmod 600 " +
                                FFile + "\" to fix it.";
  WriteFile("GeoServiceHost=third.example\n", 0666);
  {
    const TSettingsScope LScope;
    EXPECT_EQ(LWritable, RefusalOf(GeoServiceHost));
    ASSERT_EQ(0, chmod(FFile.c_str(), 0600));
    EXPECT_EQ(LWritable, RefusalOf(GeoServiceHost));
    EXPECT_EQ(LWritable, RefusalOf(ControlPassword));
  }
  {
    const TSettingsScope LScope;
    EXPECT_EQ("third.example", GeoServiceHost());
  }
}

TEST_F(SettingsTest, ControlPasswordWithLineBreakOrNulIsRefused) {
  const std::string LFromEnvironment =
      "ControlPassword from the environment variable EXITWATCH_CONTROL_PASSWORD contains a CR, LF or NUL "
      "character, which the Tor control protocol cannot carry. Set it without them.";
  for (const char* LValue : {"abcd\r\nSIGNAL HALT", "abcd\nefgh", "abcd\refgh", "trailing\r"}) {
    setenv("EXITWATCH_CONTROL_PASSWORD", LValue, 1);
    std::string LRefusal = RefusalOf(ControlPassword);
    EXPECT_EQ(LFromEnvironment, LRefusal);
    EXPECT_EQ(std::string::npos, LRefusal.find("abcd"));
  }
  unsetenv("EXITWATCH_CONTROL_PASSWORD");

  const std::string LFromFile = "ControlPassword from settings file " + FFile +
                                " contains a CR, LF or NUL character, which the Tor control protocol cannot "
                                "carry. Set it without them.";
  for (const std::string& LLine :
       {std::string("ControlPassword=abcd\0efgh\n", 26), std::string("ControlPassword=abcd\refgh\n")}) {
    WriteFile(LLine);
    EXPECT_EQ(LFromFile, RefusalOf(ControlPassword));
  }
  // The other settings carry no command line and are read as they are.
  WriteFile("GeoServiceHost=geo.example\n");
  setenv("EXITWATCH_GEO_SERVICE_TOKEN", "tok\r\n", 1);
  EXPECT_EQ("tok\r\n", GeoServiceToken());
}

TEST_F(SettingsTest, UnusableFileIsReportedNotIgnored) {
  mkdir((FRoot + "/exitwatch").c_str(), 0700);
  mkdir(FFile.c_str(), 0700);
  EXPECT_EQ("Settings file " + FFile + " is not a regular file.", RefusalOf(GeoServiceHost));
  rmdir(FFile.c_str());

  // A file the process may not read (root may read anything, so only when
  // not running as root).
  if (geteuid() != 0) {
    WriteFile("GeoServiceHost=geo.example\n", 0000);
    EXPECT_EQ("Cannot read settings file " + FFile + ": Permission denied.", RefusalOf(GeoServiceHost));
  }
  // A missing file is no error.
  unlink(FFile.c_str());
  EXPECT_EQ("", GeoServiceHost());
}

// A FIFO (or any other special file) at the settings path must be refused at
// once: opening a FIFO that nobody writes would block the command for good.
TEST_F(SettingsTest, SpecialFileIsRefusedWithoutWaiting) {
  mkdir((FRoot + "/exitwatch").c_str(), 0700);
  ASSERT_EQ(0, mkfifo(FFile.c_str(), 0600));
  std::future<std::string> LRefusal =
      std::async(std::launch::async, [] { return RefusalOf(GeoServiceHost); });
  if (LRefusal.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the settings waited for a writer of the FIFO";
    // Let the blocked open go on, so that the test ends.
    int LWriter = open(FFile.c_str(), O_WRONLY | O_NONBLOCK);
    if (LWriter >= 0) close(LWriter);
  }
  EXPECT_EQ("Settings file " + FFile + " is not a regular file.", LRefusal.get());
}

// Whoever owns the file chooses the settings: a file of another user (for
// instance behind a symbolic link) could send the token to a host of that
// user's choosing, so it is refused whatever it holds.
TEST_F(SettingsTest, FileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string LMessage =
      "Settings file " + FFile +
      " belongs to another user, so it is refused. Replace it with a file of your own.";
  const std::string LElsewhere = FRoot + "/elsewhere.ini";
  std::ofstream(LElsewhere) << "GeoServiceHost=geo.example\n";
  ASSERT_EQ(0, chmod(LElsewhere.c_str(), 0600));
  mkdir((FRoot + "/exitwatch").c_str(), 0700);
  ASSERT_EQ(0, symlink(LElsewhere.c_str(), FFile.c_str()));
  // A link to a file of one's own is fine.
  EXPECT_EQ("geo.example", GeoServiceHost());
  ASSERT_EQ(0, chown(LElsewhere.c_str(), 65534, 65534));
  EXPECT_EQ(LMessage, RefusalOf(GeoServiceHost));
  EXPECT_EQ(LMessage, RefusalOf(ControlPassword));
}

// ---- The geolocation service's scheme and authorities

TEST_F(SettingsTest, GeoServiceSchemeIsHttpOrHttps) {
  EXPECT_EQ("http", CheckedGeoServiceScheme());
  WriteFile("GeoServiceScheme = https\n");
  EXPECT_EQ("https", CheckedGeoServiceScheme());
  const std::string LFromEnvironment =
      "GeoServiceScheme from the environment variable EXITWATCH_GEO_SERVICE_SCHEME is neither http nor "
      "https. Set it to https (recommended: the token and the answer are then protected from the Tor exit) "
      "or http.";
  struct TCase {
    std::string Value;
    std::string Expected;  // "" : refused
  };
  const TCase LCases[] = {
      {"http", "http"},
      {"https", "https"},
      {"HTTPS", "https"},
      {"Http", "http"},
      // Set, but to nothing: refused like any other value that is neither.
      {"", ""},
      {"ftp", ""},
      {"https:", ""},
      {"https://", ""},
      {" https", ""},
      {"httpss", ""},
      {"secret-scheme", ""},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Value);
    // The environment wins over the file's https.
    setenv("EXITWATCH_GEO_SERVICE_SCHEME", LCase.Value.c_str(), 1);
    const std::string LRefusal = RefusalOf(CheckedGeoServiceScheme);
    EXPECT_EQ(LCase.Expected.empty() ? LFromEnvironment : std::string(), LRefusal);
    if (!LCase.Expected.empty()) {
      EXPECT_EQ(LCase.Expected, CheckedGeoServiceScheme());
    }
  }
  unsetenv("EXITWATCH_GEO_SERVICE_SCHEME");
  WriteFile("GeoServiceScheme=gopher\n");
  EXPECT_EQ("GeoServiceScheme from settings file " + FFile +
                " is neither http nor https. Set it to https (recommended: the token and the answer are "
                "then protected from the Tor exit) or http.",
            RefusalOf(CheckedGeoServiceScheme));
}

TEST_F(SettingsTest, GeoServiceCAFileMustBeAUsableFileOfAuthorities) {
  // Empty, from nowhere or set so: the system's store.
  EXPECT_EQ("", CheckedGeoServiceCAData());
  setenv("EXITWATCH_GEO_SERVICE_CA_FILE", "", 1);
  EXPECT_EQ("", CheckedGeoServiceCAData());

  const std::string LDir = FRoot + "/ca";
  mkdir(LDir.c_str(), 0700);
  const std::string LPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  auto Write = [&](const std::string& AName, const std::string& AText, mode_t AMode) {
    const std::string LPath = LDir + "/" + AName;
    std::ofstream(LPath, std::ios::binary | std::ios::trunc) << AText;
    chmod(LPath.c_str(), AMode);
    return LPath;
  };
  const std::string LGood = Write("good.pem", "a bundle\n" + LPem + LPem, 0644);
  const std::string LTrusted = Write(
      "trusted.pem", "-----BEGIN TRUSTED CERTIFICATE-----\nMIIB\n-----END TRUSTED CERTIFICATE-----\n", 0600);
  const std::string LNoPem = Write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n", 0600);
  const std::string LEmpty = Write("empty.pem", "", 0600);
  const std::string LGroupWritable = Write("group.pem", LPem, 0664);
  const std::string LWorldWritable = Write("world.pem", LPem, 0646);
  const std::string LLink = LDir + "/link.pem";
  symlink(LGood.c_str(), LLink.c_str());
  const std::string LFifo = LDir + "/fifo.pem";
  mkfifo(LFifo.c_str(), 0600);
  // A bundle fills the file up to the limit, and a byte more.
  std::string LFull = LPem;
  while (LFull.size() < KMaxCAFileSize)
    LFull += std::string(std::min<size_t>(KMaxCAFileSize - LFull.size(), 64), 'x') + "\n";
  LFull.resize(KMaxCAFileSize);
  const std::string LAtLimit = Write("limit.pem", LFull, 0600);
  const std::string LOverLimit = Write("over.pem", LFull + "\n", 0600);

  const std::string LNoCertificate = "it holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
  const std::string LWritable = "group or others may change it, and so make exitwatch trust any server";
  struct TCase {
    std::string Path;
    std::string Fault;  // "" : accepted
  };
  std::vector<TCase> LCases = {
      {LGood, ""},
      {LTrusted, ""},
      {LLink, ""},
      {LDir + "/missing.pem", "it cannot be opened (No such file or directory)"},
      {LGood + "/x", "it cannot be opened (Not a directory)"},
      {LDir, "it is not a regular file"},
      // Refused at once, without waiting for a writer.
      {LFifo, "it is not a regular file"},
      {LNoPem, LNoCertificate},
      {LEmpty, LNoCertificate},
      {LGroupWritable, LWritable},
      {LWorldWritable, LWritable},
      {LAtLimit, ""},
      {LOverLimit, "it is larger than 1024 KiB"},
  };
  // Root may read anything.
  if (geteuid() != 0)
    LCases.push_back({Write("closed.pem", LPem, 0000), "it cannot be opened (Permission denied)"});
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Path);
    setenv("EXITWATCH_GEO_SERVICE_CA_FILE", LCase.Path.c_str(), 1);
    const std::string LRefusal = RefusalOf(CheckedGeoServiceCAData);
    if (LCase.Fault.empty()) {
      EXPECT_EQ("", LRefusal);
      // The file's bytes, for the handshake to trust.
      EXPECT_EQ(TextOf(LCase.Path), CheckedGeoServiceCAData());
      continue;
    }
    EXPECT_EQ(
        "GeoServiceCAFile from the environment variable EXITWATCH_GEO_SERVICE_CA_FILE cannot be used: " +
            LCase.Fault +
            ". Set it to a PEM file of the authorities to trust, or leave it empty for the system's "
            "certificate store.",
        LRefusal);
    // The value, a path, is not repeated.
    EXPECT_EQ(std::string::npos, LRefusal.find(LDir));
  }
  unsetenv("EXITWATCH_GEO_SERVICE_CA_FILE");
  WriteFile("GeoServiceCAFile=" + LDir + "/missing.pem\n");
  EXPECT_EQ("GeoServiceCAFile from settings file " + FFile +
                " cannot be used: it cannot be opened (No such file or directory). Set it to a PEM file of "
                "the authorities to trust, or leave it empty for the system's certificate store.",
            RefusalOf(CheckedGeoServiceCAData));
  WriteFile("GeoServiceCAFile=" + LGood + "\n");
  EXPECT_EQ("a bundle\n" + LPem + LPem, CheckedGeoServiceCAData());
}

// Whoever owns the file of authorities chooses whom exitwatch trusts.
TEST_F(SettingsTest, GeoServiceCAFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string LPath = FRoot + "/theirs.pem";
  std::ofstream(LPath) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  ASSERT_EQ(0, chmod(LPath.c_str(), 0644));
  setenv("EXITWATCH_GEO_SERVICE_CA_FILE", LPath.c_str(), 1);
  // Root's own files, such as the system's bundles, are fine.
  EXPECT_EQ(TextOf(LPath), CheckedGeoServiceCAData());
  ASSERT_EQ(0, chown(LPath.c_str(), 65534, 65534));
  EXPECT_EQ(
      "GeoServiceCAFile from the environment variable EXITWATCH_GEO_SERVICE_CA_FILE cannot be used: it "
      "belongs to another user, who could make exitwatch trust any server. Set it to a PEM file of the "
      "authorities to trust, or leave it empty for the system's certificate store.",
      RefusalOf(CheckedGeoServiceCAData));
}

// ---- Tor's addresses

TEST_F(SettingsTest, AddressesDefaultToTorsOwnPorts) {
  const TTorAddress LSocks = TorSocksAddress();
  EXPECT_EQ("127.0.0.1", LSocks.Host);
  EXPECT_EQ(9050, LSocks.Port);
  EXPECT_FALSE(LSocks.IPv6);
  EXPECT_FALSE(LSocks.IsSocket());
  const TTorAddress LControl = TorControlAddress();
  EXPECT_EQ("127.0.0.1", LControl.Host);
  EXPECT_EQ(9051, LControl.Port);
  EXPECT_EQ("127.0.0.1:9051", LControl.Text());
  // A file without them keeps the defaults.
  WriteFile("GeoServiceHost=geo.example\n");
  EXPECT_EQ("127.0.0.1:9050", TorSocksAddress().Text());
  EXPECT_EQ("127.0.0.1:9051", TorControlAddress().Text());
}

TEST_F(SettingsTest, AddressesComeFromTheEnvironmentBeforeTheFile) {
  WriteFile("TorSocksAddress = 127.0.0.1:9150\nTorControlAddress = unix:/run/tor/control\n");
  EXPECT_EQ("127.0.0.1:9150", TorSocksAddress().Text());
  const TTorAddress LControl = TorControlAddress();
  EXPECT_TRUE(LControl.IsSocket());
  EXPECT_EQ("/run/tor/control", LControl.SocketPath);
  setenv("EXITWATCH_TOR_SOCKS_ADDRESS", "[::1]:9050", 1);
  setenv("EXITWATCH_TOR_CONTROL_ADDRESS", "127.0.0.1:9151", 1);
  EXPECT_EQ("[::1]:9050", TorSocksAddress().Text());
  EXPECT_EQ("127.0.0.1:9151", TorControlAddress().Text());
}

TEST(SettingsAddress, EveryFormOfAnAddressIsRead) {
  struct TCase {
    std::string Value;
    bool SocketAllowed;
    TTorAddress Expected;
    std::string Text;
  };
  const TCase LCases[] = {
      {"127.0.0.1:9051", true, {"127.0.0.1", 9051, false, ""}, "127.0.0.1:9051"},
      {"[::1]:9151", true, {"::1", 9151, true, ""}, "[::1]:9151"},
      {"[fe80::1:2]:1", false, {"fe80::1:2", 1, true, ""}, "[fe80::1:2]:1"},
      {"localhost:65535", false, {"localhost", 65535, false, ""}, "localhost:65535"},
      {"tor-box.lan:00080", false, {"tor-box.lan", 80, false, ""}, "tor-box.lan:80"},
      {"unix:/run/tor/control", true, {"", 0, false, "/run/tor/control"}, "unix:/run/tor/control"},
      // The rest of the value is the path, blanks and all.
      {"unix:/tmp/a b/\xC3\xBC:1", true, {"", 0, false, "/tmp/a b/\xC3\xBC:1"}, "unix:/tmp/a b/\xC3\xBC:1"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Value);
    const TTorAddress LAddress = detail::ParseTorAddress(LCase.Value, LCase.SocketAllowed, "Key", "here");
    EXPECT_EQ(LCase.Expected, LAddress);
    EXPECT_EQ(LCase.Text, LAddress.Text());
  }
}

TEST_F(SettingsTest, BadAddressesAreRefusedSayingWhatIsWrong) {
  const std::string LControlForms =
      "Write it as host:port (for example 127.0.0.1:9051 or [::1]:9051) or as unix:/path (for example "
      "unix:/run/tor/control).";
  const std::string LSocksForms = "Write it as host:port (for example 127.0.0.1:9050 or [::1]:9050).";
  const std::string LBadHost =
      "has no usable host (an IPv4 address, an IPv6 address in brackets, or a host name)";
  struct TCase {
    std::string Value;
    std::string Why;
  };
  const TCase LCases[] = {
      {"", "is empty"},
      {"127.0.0.1", "has no port"},
      {"127.0.0.1:", "has no port"},
      {"127.0.0.1:0", "has a port that is not a number from 1 to 65535"},
      {"127.0.0.1:65536", "has a port that is not a number from 1 to 65535"},
      {"127.0.0.1:9o51", "has a port that is not a number from 1 to 65535"},
      {"127.0.0.1:+951", "has a port that is not a number from 1 to 65535"},
      {"127.0.0.1:123456", "has a port that is not a number from 1 to 65535"},
      {":9051", LBadHost},
      {"::1:9051", LBadHost},
      {"[::1:9051", LBadHost},
      {"[tor.box]:9051", LBadHost},
      {"[]:9051", LBadHost},
      {"tor box:9051", LBadHost},
      {" 127.0.0.1:9051", LBadHost},
      {"-x:9051", LBadHost},
      {"unix:", "names a socket path that does not start with /"},
      {"unix:run/tor/control", "names a socket path that does not start with /"},
      {"unix:/" + std::string(107, 'x'), "names a socket path longer than 107 bytes"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Value);
    setenv("EXITWATCH_TOR_CONTROL_ADDRESS", LCase.Value.c_str(), 1);
    EXPECT_EQ("TorControlAddress from the environment variable EXITWATCH_TOR_CONTROL_ADDRESS " + LCase.Why +
                  ". " + LControlForms,
              RefusalOf([] { return TorControlAddress().Text(); }));
  }
  // The SOCKS port is reached over TCP only.
  setenv("EXITWATCH_TOR_SOCKS_ADDRESS", "unix:/run/tor/socks", 1);
  EXPECT_EQ(
      "TorSocksAddress from the environment variable EXITWATCH_TOR_SOCKS_ADDRESS names a socket, but "
      "exitwatch reaches Tor's SOCKS port over TCP only. " +
          LSocksForms,
      RefusalOf([] { return TorSocksAddress().Text(); }));
  unsetenv("EXITWATCH_TOR_SOCKS_ADDRESS");
  unsetenv("EXITWATCH_TOR_CONTROL_ADDRESS");
  // A key in the file with nothing after it is set, and empty.
  WriteFile("TorSocksAddress=\n");
  EXPECT_EQ("TorSocksAddress from settings file " + FFile + " is empty. " + LSocksForms,
            RefusalOf([] { return TorSocksAddress().Text(); }));
}

// The hosts of both address settings follow GeoServiceHost's rule, so a
// host that could only fail later, at name resolution, is refused with the
// setting's own "how to write it".
TEST_F(SettingsTest, AddressHostsFollowTheHostNameRule) {
  struct TCase {
    std::string Host;
    bool Accepted;
  };
  const TCase LCases[] = {
      {"127.0.0.1", true},
      {"localhost", true},
      {"tor-box.lan", true},
      {"xn--mnchen-3ya.example", true},
      {std::string(63, 'a') + ".example", true},
      // An empty label, and a label that ends or starts with a hyphen.
      {"a..b", false},
      {"2-", false},
      {"tor.box.", false},
      {".tor.box", false},
      {"tor.-box", false},
      {std::string(64, 'a') + ".example", false},
      {std::string(126, 'a') + "." + std::string(127, 'b'), false},
      {"tor_box", false},
      {"m\xC3\xBCnchen.example", false},
  };
  const struct {
    const char* Variable;
    const char* Key;
    std::function<std::string()> Read;
    std::string Forms;
  } LSettings[] = {
      {"EXITWATCH_TOR_SOCKS_ADDRESS", "TorSocksAddress", [] { return TorSocksAddress().Text(); },
       "Write it as host:port (for example 127.0.0.1:9050 or [::1]:9050)."},
      {"EXITWATCH_TOR_CONTROL_ADDRESS", "TorControlAddress", [] { return TorControlAddress().Text(); },
       "Write it as host:port (for example 127.0.0.1:9051 or [::1]:9051) or as unix:/path (for example "
       "unix:/run/tor/control)."},
  };
  for (const auto& LSetting : LSettings) {
    for (const TCase& LCase : LCases) {
      SCOPED_TRACE(std::string(LSetting.Key) + " " + LCase.Host);
      // The one rule: the address settings agree with GeoServiceHost's.
      EXPECT_EQ(LCase.Accepted, IsHostName(LCase.Host));
      setenv(LSetting.Variable, (LCase.Host + ":91").c_str(), 1);
      if (LCase.Accepted) {
        EXPECT_EQ(LCase.Host + ":91", LSetting.Read());
      } else {
        EXPECT_EQ(std::string(LSetting.Key) + " from the environment variable " + LSetting.Variable +
                      " has no usable host (an IPv4 address, an IPv6 address in brackets, or a host "
                      "name). " +
                      LSetting.Forms,
                  RefusalOf(LSetting.Read));
      }
    }
    unsetenv(LSetting.Variable);
  }
}

// The IPv6 literals of the address settings are RFC 4291's text forms
// (section 2.2), exactly what inet_pton reads; the host is kept in the form
// that inet_ntop writes, which the library's own reader takes as an
// address.
TEST(SettingsAddress, IPv6LiteralsAreRfc4291TextForms) {
  struct TCase {
    std::string Literal;
    std::string Host;  // "" : refused
  };
  const TCase LCases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      // Eight colons: "::" standing for one group of zeros.
      {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3::5:6:7:8", "1:2:3:0:5:6:7:8"},
      {"FEDC:BA98:7654:3210:FEDC:BA98:7654:3210", "fedc:ba98:7654:3210:fedc:ba98:7654:3210"},
      {"1080:0:0:0:8:800:200C:417A", "1080::8:800:200c:417a"},
      {"0001:0002::", "1:2::"},
      {"::13.1.68.3", "::13.1.68.3"},
      {"::FFFF:129.144.52.38", "::ffff:129.144.52.38"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      // A colon at an end without a second one beside it.
      {"1::2:", ""},
      {":1::2", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"1::2::3", ""},
      {":::", ""},
      {"1:::2", ""},
      {"12345::", ""},
      {"g::1", ""},
      {"::1.2.3", ""},
      {"::1.2.3.256", ""},
      {"::1.2.3.4:5", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"1.2.3.4", ""},
      {"::1%lo", ""},
      {"", ""},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Literal);
    // The table is RFC 4291's; the system's reader agrees with it.
    in6_addr LBinary;
    EXPECT_EQ(!LCase.Host.empty(), inet_pton(AF_INET6, LCase.Literal.c_str(), &LBinary) == 1);
    const std::string LValue = "[" + LCase.Literal + "]:9051";
    const std::string LRefusal =
        RefusalOf([&] { return detail::ParseTorAddress(LValue, true, "TorControlAddress", "here").Host; });
    if (LCase.Host.empty()) {
      EXPECT_EQ(
          "TorControlAddress from here has no usable host (an IPv4 address, an IPv6 address in "
          "brackets, or a host name). Write it as host:port (for example 127.0.0.1:9051 or "
          "[::1]:9051) or as unix:/path (for example unix:/run/tor/control).",
          LRefusal);
      continue;
    }
    EXPECT_EQ("", LRefusal);
    if (!LRefusal.empty()) continue;
    const TTorAddress LAddress = detail::ParseTorAddress(LValue, true, "TorControlAddress", "here");
    EXPECT_EQ(LCase.Host, LAddress.Host);
    EXPECT_TRUE(LAddress.IPv6);
    EXPECT_EQ(9051, LAddress.Port);
    EXPECT_EQ("[" + LCase.Host + "]:9051", LAddress.Text());
    // What connects to it reads it as an address, not as a name to resolve.
    EXPECT_NE("", TIdStack::MakeCanonicalIPv6Address(LAddress.Host));
  }
}
