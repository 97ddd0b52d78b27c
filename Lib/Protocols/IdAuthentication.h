// Answers to HTTP authentication challenges: the step protocol every scheme
// follows, the Basic scheme, and the process-wide registry that maps the
// scheme named in a challenge to the class that answers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "Classes.h"
#include "IdHeaderList.h"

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

  // The first challenge line whose scheme is AAuthName; empty when none.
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

  std::string GetUsername() const;
  virtual void SetUserName(const std::string& AValue);
  std::string GetPassword() const;
  virtual void SetPassword(const std::string& AValue);

 protected:
  virtual TIdAuthWhatsNext DoNext() = 0;
  virtual int GetSteps() const { return 0; }

  int FCurrentStep = 0;
  TIdHeaderList* FParams;
  TIdHeaderList* FAuthParams;
  std::string FCharset;
};

// Basic (RFC 7617): the user name and password in Base64 on every request.
class TIdBasicAuthentication : public TIdAuthentication {
 public:
  std::string Authentication() override;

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

namespace detail {
// Called by the library's start-up and shut-down (IdProtocolsInit.h): the
// three built-in schemes, and the registry freed with whatever is left in it.
void RegisterBuiltInAuthentications();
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
