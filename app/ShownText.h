// What of a text from a peer (Tor's ports, the geolocation service) may be
// shown: its control characters made visible, so that it cannot move the
// cursor, clear a terminal or start a line that looks like one of ours; and
// the secrets (the control password, Tor's cookie, the service's token)
// that no message may carry, however the peer echoed them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// AText with every control character made visible: the C0 controls and DEL
// as \n, \r, \t or \xHH, the C1 controls (U+0080 to U+009F, two bytes in
// UTF-8) as \u0080 to \u009F, and every byte that is not part of
// well-formed UTF-8 as \xHH. Everything else, letters beyond ASCII
// included, stays as it is.
std::string ShownText(std::string_view AText);

// A value from a peer (a city, a country, Tor's nickname...) as it is
// shown: ShownText, cut to at most KShownValueMaxLength bytes (where a
// character starts) with "..." after it. A place's name is short; a long
// one would only flood the output or the window.
inline constexpr size_t KShownValueMaxLength = 200;
std::string ShownValue(std::string_view AValue);

// The secrets a message must not carry, and the notes that stand in for a
// message that does.
class TSecretTexts {
 public:
  TSecretTexts() = default;
  ~TSecretTexts();
  TSecretTexts(const TSecretTexts&) = delete;
  TSecretTexts& operator=(const TSecretTexts&) = delete;

  // ASecret (nothing when empty), as it is and as ShownText shows it, named
  // in notes by AName ("the password"); AAnyCase: found without regard to
  // ASCII case, as for hexadecimal digits.
  void Add(std::string_view ASecret, const char* AName, bool AAnyCase);
  // The name of the first secret that AText repeats; nullptr for none. A
  // secret is found also when split across lines or quoted: CR, LF (as they
  // are, or as ShownText shows them) and double quotes are skipped on both
  // sides, and so is a reply code ("515 ", "650-") at the start of a
  // following line.
  const char* Repeated(std::string_view AText) const;
  // AMessage, or, when it repeats a secret, the note that stands in for
  // the whole of it.
  std::string Withhold(const std::string& AMessage) const;

 private:
  struct TSecret {
    std::string Text;  // as compared
    const char* Name;
    bool AnyCase;
    bool AsItIs;  // Text is the secret as given, looked for in the text as it is
  };
  void AddForm(std::string_view ASecret, const char* AName, bool AAnyCase);
  std::vector<TSecret> FSecrets;
};
