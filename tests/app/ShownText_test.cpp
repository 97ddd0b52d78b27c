// What of a peer's text may be shown: control characters made visible, and
// the secrets found however they were echoed.
#include "ShownText.h"

#include <gtest/gtest.h>

#include <string>

#include "AppResourceStrings.h"

TEST(ShownText, ControlCharactersBecomeVisibleAndLettersStay) {
  const std::pair<std::string, std::string> LCases[] = {
      {"Berlin", "Berlin"},
      // A value that would start a line of our own.
      {"DE\nTor's view of the exit: Forged", "DE\\nTor's view of the exit: Forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      // ESC (a screen clear, a window title), BEL, NUL, DEL.
      {"\x1B[2J\x1B]0;x\x07", "\\x1B[2J\\x1B]0;x\\x07"},
      {std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
      // The C1 controls in UTF-8: NEL, CSI, the last one.
      {"\xC2\x85-\xC2\x9B"
       "2J-\xC2\x9F",
       "\\u0085-\\u009B2J-\\u009F"},
      // Letters beyond ASCII and the first character after C1 stay.
      {"M\xC3\xBCnchen \xC2\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "M\xC3\xBCnchen \xC2\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Bytes that are no UTF-8: a C1 byte alone, a stray continuation,
      // an overlong line feed, a sequence cut off at the end.
      {"\x9B"
       "2J",
       "\\x9B2J"},
      {"a\x80z", "a\\x80z"},
      {"\xC0\x8A", "\\xC0\\x8A"},
      {"ok\xE2\x82", "ok\\xE2\\x82"},
  };
  for (const auto& [LText, LShown] : LCases) EXPECT_EQ(LShown, ShownText(LText)) << LText;
}

// A secret is found as written, split across the lines of a reply (their
// reply codes between), quoted, and, for hexadecimal ones, in any case.
TEST(ShownText, SecretsAreFoundHoweverTheyWereEchoed) {
  const std::string LCookie = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";
  TSecretTexts LSecrets;
  LSecrets.Add("s3cr3t-Pa55", RSSecretPassword, false);
  LSecrets.Add(LCookie, RSSecretCookie, true);
  LSecrets.Add("0123456789abcd", RSSecretToken, true);
  const struct {
    std::string Text;
    const char* Found;
  } LCases[] = {
      {"you sent s3cr3t-Pa55", RSSecretPassword},
      {"515-you sent \"s3cr3\r\n515 t-Pa55\"", RSSecretPassword},
      {"650-s3cr\n650+3t-P\r\na55", RSSecretPassword},
      {"\"s3cr\"\"3t-Pa55\"", RSSecretPassword},
      // Another case is another password.
      {"S3CR3T-PA55", nullptr},
      {"s3cr3t Pa55", nullptr},
      {"s3cr3t", nullptr},
      {"A0a1A2a3A4a5A6a7A8a9AaAbAcAdAeAfB0b1B2b3B4b5B6b7B8b9BaBbBcBdBeBf", RSSecretCookie},
      {"250-" + LCookie.substr(0, 30) + "\r\n250 " + LCookie.substr(30), RSSecretCookie},
      {LCookie.substr(1), nullptr},
      {"Unexpected token (x0123456789abcd) encountered.", RSSecretToken},
      {"HTTP/1.1 403 Token 0123456789ABCD refused", RSSecretToken},
      {"0123456\r\n789abcd", RSSecretToken},
      // Line breaks as ShownText shows them.
      {"you sent s3cr3\\r\\n515 t-Pa55", RSSecretPassword},
      {"0123456\\n789abcd", RSSecretToken},
      // A line break is skipped without a reply code after it too; a blank
      // is no line break.
      {"0123456 789abcd", nullptr},
      {"250 OK", nullptr},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Text);
    const char* LFound = LSecrets.Repeated(LCase.Text);
    EXPECT_EQ(LCase.Found ? std::string(LCase.Found) : "(none)", LFound ? std::string(LFound) : "(none)");
    EXPECT_EQ(
        LCase.Found ? "(this message repeats " + std::string(LCase.Found) + " and is not shown)" : LCase.Text,
        LSecrets.Withhold(LCase.Text));
  }
  // Nothing to withhold: an empty secret is none.
  TSecretTexts LNone;
  LNone.Add("", RSSecretPassword, false);
  EXPECT_EQ(nullptr, LNone.Repeated(""));
  EXPECT_EQ(nullptr, LNone.Repeated("anything"));
  // A secret with a control character is found also as ShownText shows it.
  TSecretTexts LTab;
  LTab.Add("pass\tword", RSSecretPassword, false);
  EXPECT_EQ(RSSecretPassword, LTab.Repeated("REASON=pass\\tword"));
  EXPECT_EQ(RSSecretPassword, LTab.Repeated("you sent pass\tword"));
  // A secret of nothing but quotes and line breaks is looked for as it is.
  TSecretTexts LQuotes;
  LQuotes.Add("\"\"", RSSecretPassword, false);
  EXPECT_EQ(RSSecretPassword, LQuotes.Repeated("you sent \"\"\"\""));
  EXPECT_EQ(nullptr, LQuotes.Repeated("you sent \"x\""));
}

// A value is cut to the bound where a character starts, and says so.
TEST(ShownText, ValuesAreCutToTheirBound) {
  const std::string LFits(KShownValueMaxLength, 'a');
  const std::pair<std::string, std::string> LCases[] = {
      {"Berlin", "Berlin"},
      {LFits, LFits},
      {LFits + "b", LFits + "..."},
      // "ü" would straddle the bound: it goes whole.
      {std::string(KShownValueMaxLength - 1, 'a') + "\xC3\xBC",
       std::string(KShownValueMaxLength - 1, 'a') + "..."},
      // The bound holds for the shown form: each ESC takes four bytes.
      {std::string(KShownValueMaxLength, '\x1B'),
       [] {
         std::string LShown;
         for (size_t i = 0; i < KShownValueMaxLength / 4; ++i) LShown += "\\x1B";
         return LShown + "...";
       }()},
  };
  for (const auto& [LValue, LShown] : LCases) EXPECT_EQ(LShown, ShownValue(LValue)) << LValue.size();
}
