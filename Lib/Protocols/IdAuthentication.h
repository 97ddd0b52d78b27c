// Answers to HTTP authentication challenges: the step protocol every scheme
// follows, the Basic scheme, and the process-wide registry that maps the
// scheme named in a challenge to the class that answers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "Classes.h"
#include "IdException.h"
#include "IdHeaderList.h"

// Raised, before any header value is built, for credentials (or a request)
// that a header value must not carry: a CR, LF or NUL would end the header
// line and let the rest pass as header lines of its own. A challenge with
// such a character is not raised on: the scheme refuses it (Next gives
// wnFail, CanAuthenticate false), so the request cycle reports the
// server's refusal as for any challenge it cannot answer.
class EIdAuthenticationError : public EIdException {
 public:
  using EIdException::EIdException;
};

enum TIdAuthWhatsNext { wnAskTheProgram = 0, wnDoRequest = 1, wnFail = 2 };

// One scheme's state for one target (a server or a proxy).
class TIdAuthentication : public TPersistent {
 public:
  TIdAuthentication();
  ~TIdAuthentication() override;

  // The scheme's next step: ask the program for credentials, send the
  // request with Authentication(), or give up.
  TIdAuthWhatsNext Next() { return DoNext(); }
  int Steps() const { return GetSteps(); }

  // Back to the first step.
  virtual void Reset();
  // The method and request target of the request about to be sent; schemes
  // that sign the request use them.
  virtual void SetRequest(const std::string& AMethod, const std::string& AURI);
  // The header value to send ("Authorization" or "Proxy-Authorization").
  virtual std::string Authentication() = 0;
  // Whether the scheme needs the connection kept open between its steps.
  virtual bool KeepAlive() const { return false; }
  // Whether this scheme can answer the challenges in AuthParams: false for
  // a scheme this system does not speak and for challenges it refuses, so
  // that the selection takes the next scheme the server offers instead.
  // Changes nothing; true in the base.
  virtual bool CanAuthenticate() const { return true; }

  // The first challenge line whose scheme word is AAuthName (without
  // regard to case); empty when none.
  std::string ReadAuthInfo(const std::string& AAuthName) const;

  int GetCurrentStep() const { return FCurrentStep; }
  // Name/value store: "Username", "Password" and, for server challenges,
  // "Authorization".
  TIdHeaderList* GetParams() const { return FParams; }
  // The challenge lines of the reply's WWW-Authenticate or
  // Proxy-Authenticate headers.
  TIdHeaderList* GetAuthParams() const { return FAuthParams; }
  // Copies the lines of AValue.
  void SetAuthParams(const TIdHeaderList* AValue);
  const std::string& GetCharset() const { return FCharset; }
  void SetCharset(const std::string& AValue) { FCharset = AValue; }

  // Kept byte for byte, blanks at either end included: a password " pw "
  // is not "pw". (Params' own Values read trims, as for any header.)
  std::string GetUsername() const;
  virtual void SetUserName(const std::string& AValue);
  std::string GetPassword() const;
  virtual void SetPassword(const std::string& AValue);

 protected:
  virtual TIdAuthWhatsNext DoNext() = 0;
  virtual int GetSteps() const { return 0; }
  // Raises EIdAuthenticationError for a user name or password holding a CR,
  // LF or NUL; schemes call it before they build a header value.
  void CheckCredentials() const;

  int FCurrentStep = 0;
  TIdHeaderList* FParams;
  TIdHeaderList* FAuthParams;
  std::string FCharset;
};

// Basic (RFC 7617): the user name and password in Base64 on every request.
class TIdBasicAuthentication : public TIdAuthentication {
 public:
  std::string Authentication() override;
  // False only for a Basic challenge with a CR, LF or NUL; without any
  // Basic challenge the credentials can still be sent.
  bool CanAuthenticate() const override;

  const std::string& GetRealm() const { return FRealm; }
  void SetRealm(const std::string& AValue) { FRealm = AValue; }

 protected:
  TIdAuthWhatsNext DoNext() override;
  int GetSteps() const override { return 1; }

 private:
  std::string FRealm;
};

// ---- Registry of schemes (process-wide)

// A scheme class as a value: it makes a new, ownerless instance that the
// caller frees. Obtain one with AuthenticationClass<T>(); two values are
// equal exactly when they make the same class.
using TIdAuthenticationClass = TIdAuthentication* (*)();

namespace detail {
template <class T>
TIdAuthentication* NewAuthentication() {
  return new T();
}
}  // namespace detail

template <class T>
TIdAuthenticationClass AuthenticationClass() {
  static_assert(std::is_base_of_v<TIdAuthentication, T>, "not an authentication class");
  return &detail::NewAuthentication<T>;
}

// Adds the scheme, or replaces its class when the name (without regard to
// case) is registered already. The registry is not locked: register only
// while no request runs.
void RegisterAuthenticationMethod(const std::string& AMethodName, TIdAuthenticationClass AAuthClass);
void UnregisterAuthenticationMethod(const std::string& AMethodName);
// The class registered for the name (without regard to case), or null.
TIdAuthenticationClass FindAuthClass(const std::string& AAuthName);

// ---- Challenges

// Splits one WWW-Authenticate or Proxy-Authenticate header value into its
// challenges (a value may hold several: Basic realm="a", Digest realm="b",
// nonce="n") and appends one line per challenge to AChallenges: the scheme
// word, then its token68 or its auth-params joined by ", ". Commas inside
// quoted strings do not split, an auth-param (name "=" value) belongs to
// the challenge before it, and empty list elements are dropped. A value
// holding one challenge gives that challenge back.
void SplitAuthChallenges(const std::string& AHeaderValue, TStrings* AChallenges);

// The scheme word of a challenge line: the text before its first blank.
std::string AuthChallengeScheme(const std::string& AChallenge);

// The class to answer AChallenges (one challenge per line, in the server's
// order): the first challenge whose scheme is registered and whose class
// can answer (CanAuthenticate) gives it; a scheme that cannot (NTLM) is
// skipped for the next one offered. Null when none can.
TIdAuthenticationClass SelectAuthenticationClass(const TIdHeaderList* AChallenges);

namespace detail {
// Called by the library's shut-down (IdProtocolsInit.h, whose start-up
// registers the built-in schemes): the registry freed with whatever is left
// in it.
void FreeAuthenticationRegistry();
}  // namespace detail

namespace detail {
// RFC 4648 Base64 with "=" padding, on one line.
std::string EncodeBase64(const std::uint8_t* AData, std::size_t ACount);

// The name=value pairs of a challenge after its scheme word, separated by
// ",": names trimmed, a value in double quotes unquoted (a backslash escapes
// the next character), other values trimmed. The entries are added to
// AParams as name=value.
void ParseChallengeParams(const std::string& AChallenge, TStrings* AParams);
}  // namespace detail
