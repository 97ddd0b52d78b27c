// The exit check's outcome and the texts the front ends make of it.
#include "ExitCheck.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "AppResourceStrings.h"

namespace {

// The fingerprint is a fixed 40 characters because TorViewText prints it; the tests vary only the
// other three values.
TTorExitView ExitView(const std::string& ANickname, const std::string& AAddress,
                      const std::string& ACountry) {
  TTorExitView LView;
  LView.Relay.Fingerprint = std::string(40, 'A');
  LView.Relay.Nickname = ANickname;
  LView.Address = AAddress;
  LView.Country = ACountry;
  return LView;
}

// Failure is left as constructed, which is what makes Succeeded() true. The third part of the
// answer stays empty, as no text checked here shows it.
TCheckOutcome Found(const std::string& ACity, const std::string& ACountry) {
  TCheckOutcome LOutcome;
  LOutcome.Answer = {ACity, ACountry, ""};
  return LOutcome;
}

}  // namespace

// Tor's country and the service's are compared only as two-letter codes:
// a name or Tor's "??" would give a false alarm.
TEST(ExitCheck, CountriesAreComparedAsCodesOnly) {
  // Case does not matter, and the service's "UK" counts as Tor's "gb". Being equal is not enough:
  // "D1" and "d1" match but hold a digit, so they are not comparable. The "\xC3\x9C" case is one
  // accented letter in two bytes, which a check of the length alone would take for a code.
  const struct {
    const char* Service;
    const char* Tor;
    TCountryMatch Expected;
  } LCases[] = {
      {"DE", "de", TCountryMatch::cmSame},           {"de", "de", TCountryMatch::cmSame},
      {"dE", "DE", TCountryMatch::cmSame},           {"UK", "gb", TCountryMatch::cmSame},
      {"GB", "gb", TCountryMatch::cmSame},           {"FR", "de", TCountryMatch::cmDiffer},
      {"US", "gb", TCountryMatch::cmDiffer},         {"Germany", "de", TCountryMatch::cmNotComparable},
      {"DEU", "de", TCountryMatch::cmNotComparable}, {"D1", "d1", TCountryMatch::cmNotComparable},
      {"", "de", TCountryMatch::cmNotComparable},    {"DE", "??", TCountryMatch::cmNotComparable},
      {"DE", "", TCountryMatch::cmNotComparable},    {"\xC3\x9C", "de", TCountryMatch::cmNotComparable},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(std::string(LCase.Service) + " / " + LCase.Tor);
    EXPECT_EQ(LCase.Expected, CompareCountries(LCase.Service, LCase.Tor));
  }
}

// A failure's text is returned as it stands, without the "Location: " prefix, so it has to be a
// full sentence already.
TEST(ExitCheck, MessageIsTheLocationOrTheWholeFailure) {
  EXPECT_EQ("Location: Z\xC3\xBCrich, CH", Found("Z\xC3\xBCrich", "CH").Message());
  EXPECT_TRUE(Found("Oslo", "NO").Succeeded());
  TCheckOutcome LFailed;
  LFailed.Failure = "Failed to retrieve location: Read timed out.";
  EXPECT_FALSE(LFailed.Succeeded());
  EXPECT_EQ("Failed to retrieve location: Read timed out.", LFailed.Message());
}

// The window's panel: Tor's view in a few words, or why it is unknown, or
// nothing after a failed check.
TEST(ExitCheck, TorPanelTextNamesTheExitOrWhyItIsUnknown) {
  // One outcome is carried through the whole test and changed step by step, so the order of the
  // blocks matters. Its own Berlin, DE must not show up in the panel, which speaks only of Tor's
  // view.
  TCheckOutcome LOutcome = Found("Berlin", "DE");
  const struct {
    TTorExitView View;
    const char* Expected;
  } LViews[] = {
      {ExitView("exit3", "127.0.0.14", "de"), "Exit: exit3 at 127.0.0.14, DE per Tor"},
      {ExitView("", "2001:db8::1", "fr"), "Exit: (no nickname) at 2001:db8::1, FR per Tor"},
      {ExitView("exit3", "127.0.0.14", "??"), "Exit: exit3 at 127.0.0.14, no country per Tor"},
      {ExitView("exit3", "127.0.0.14", ""), "Exit: exit3 at 127.0.0.14, no country per Tor"},
  };
  for (const auto& LCase : LViews) {
    SCOPED_TRACE(LCase.Expected);
    LOutcome.Tor = LCase.View;
    EXPECT_EQ(LCase.Expected, TorPanelText(LOutcome));
  }

  // Removes the view left by the last case above; the texts that follow are for an outcome without
  // one. TorError is filled in to show that the panel uses the short text chosen by TorGap and not
  // this longer detail.
  LOutcome.Tor.reset();
  LOutcome.TorError = "Tor reported no stream from 127.0.0.1:40000 within 3000 ms.";
  const struct {
    TTorViewGap Gap;
    const char* Expected;
  } LGaps[] = {
      {TTorViewGap::tgSetting, RSTorPanelBadSetting},
      {TTorViewGap::tgConnect, RSTorPanelNoControlPort},
      {TTorViewGap::tgLogin, RSTorPanelLoginFailed},
      {TTorViewGap::tgLookup, RSTorPanelExitNotFound},
  };
  for (const auto& LCase : LGaps) {
    SCOPED_TRACE(LCase.Expected);
    LOutcome.TorGap = LCase.Gap;
    EXPECT_EQ(LCase.Expected, TorPanelText(LOutcome));
  }

  // The view is still missing and TorGap still holds tgLookup from the loop, so the empty result
  // shows that a failed check takes precedence over the reason for the gap.
  LOutcome.Failure = "Failed to retrieve location: Read timed out.";
  EXPECT_EQ("", TorPanelText(LOutcome));
}

// The warning names both countries and both reasons they can differ, and
// only when the codes differ.
TEST(ExitCheck, CountriesDifferWarningIsFairAndOnlyForADifference) {
  // Match is set by hand, since the functions that make the texts do not work it out themselves.
  TCheckOutcome LOutcome = Found("Paris", "FR");
  LOutcome.Tor = ExitView("exit3", "127.0.0.14", "de");
  LOutcome.Match = TCountryMatch::cmDiffer;
  EXPECT_EQ(std::optional<std::string>(
                "Tor's GeoIP data places the exit 127.0.0.14 in DE, but the geolocation service says FR. "
                "GeoIP databases often disagree; over plain http the exit could also have forged the "
                "service's answer."),
            CountriesDifferWarning(LOutcome));
  // The countries are still FR and de here, yet no warning comes: the decision rests on Match
  // alone, and the codes are not compared again.
  for (const TCountryMatch LMatch : {TCountryMatch::cmSame, TCountryMatch::cmNotComparable}) {
    LOutcome.Match = LMatch;
    EXPECT_EQ(std::nullopt, CountriesDifferWarning(LOutcome));
  }
  // With no view there is no address or country of Tor's to name, so even cmDiffer gives no
  // warning.
  LOutcome.Match = TCountryMatch::cmDiffer;
  LOutcome.Tor.reset();
  EXPECT_EQ(std::nullopt, CountriesDifferWarning(LOutcome));
}

// The box's first line stays the location; the warning follows only when
// the countries differ.
TEST(ExitCheck, ResultBoxTextIsTheLocationThenTheWarning) {
  TCheckOutcome LOutcome = Found("S\xC3\xA3o Paulo", "BR");
  LOutcome.Tor = ExitView("exit3", "127.0.0.14", "pt");
  LOutcome.Match = TCountryMatch::cmDiffer;
  // The expected text is built with CountriesDifferWarning itself, so this checks only how the
  // parts are joined, with one blank line between them. The wording is pinned in the test before.
  EXPECT_EQ("Location: S\xC3\xA3o Paulo, BR\n\n" + *CountriesDifferWarning(LOutcome),
            ResultBoxText(LOutcome));
  LOutcome.Match = TCountryMatch::cmSame;
  // Without a warning the location stands alone, with no blank line left after it.
  EXPECT_EQ("Location: S\xC3\xA3o Paulo, BR", ResultBoxText(LOutcome));
  LOutcome.Failure = "Failed to retrieve location: Read timed out.";
  EXPECT_EQ("Failed to retrieve location: Read timed out.", ResultBoxText(LOutcome));
}

// Every text made of the service's or Tor's values shows them with their
// control characters made visible: none can start a line of its own.
TEST(ExitCheck, TextsShowPeersValuesWithControlCharactersVisible) {
  // The values hold an escape sequence that clears a terminal, a newline followed by a forged line
  // of Tor's view, a carriage return, and the C1 control U+009B in its two-byte UTF-8 form.
  TCheckOutcome LOutcome = Found("Ber\x1B[2Jlin", "FR\nTor's view of the exit: x");
  LOutcome.Tor = ExitView("ex\rit\xC2\x9B", "127.0.0.14", "de");
  LOutcome.Match = TCountryMatch::cmDiffer;
  const std::pair<std::string, std::string> LCases[] = {
      {"Location: Ber\\x1B[2Jlin, FR\\nTor's view of the exit: x", LOutcome.Message()},
      {"Tor's view of the exit: ex\\rit\\u009B ($" + std::string(40, 'A') +
           ") at 127.0.0.14, country DE in Tor's GeoIP data",
       TorViewText(*LOutcome.Tor)},
      {"Exit: ex\\rit\\u009B at 127.0.0.14, DE per Tor", TorPanelText(LOutcome)},
      {"Tor's GeoIP data places the exit 127.0.0.14 in DE, but the geolocation service says FR\\nTor's view "
       "of the exit: x. GeoIP databases often disagree; over plain http the exit could also have forged the "
       "service's answer.",
       CountriesDifferWarning(LOutcome).value_or("(none)")},
  };
  for (const auto& [LExpected, LText] : LCases) EXPECT_EQ(LExpected, LText);
}
