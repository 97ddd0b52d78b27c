// The small part of a Pascal-style runtime that the networking layer stands
// on: the root exception, the object root with its single Free path, and
// Format in the C locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Root of every exception the system raises.
class Exception : public std::exception {
 public:
  Exception() = default;
  explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string AMessage) { FMessage = std::move(AMessage); }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Raised by conversions and by assignments between unrelated classes.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// Raised for an index outside a list.
class EListError : public Exception {
 public:
  using Exception::Exception;
};
// Its message with the index is SListIndexError (RTLConsts.h).

// The silent exception: it ends an operation without any report to the user.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

// One argument of Format. Integers of every width, floating point values,
// characters and strings are accepted, as in a Pascal array of const.
class TFormatArg {
 public:
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                             int> = 0>
  TFormatArg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>)
      FValue = static_cast<std::int64_t>(v);
    else
      FValue = static_cast<std::uint64_t>(v);
  }
  TFormatArg(bool v) : FValue(static_cast<std::int64_t>(v)) {}                // NOLINT
  TFormatArg(char v) : FValue(std::string(1, v)) {}                           // NOLINT
  TFormatArg(double v) : FValue(v) {}                                         // NOLINT
  TFormatArg(const char* v) : FValue(std::string(v ? v : "")) {}              // NOLINT
  TFormatArg(std::string v) : FValue(std::move(v)) {}                         // NOLINT
  TFormatArg(std::string_view v) : FValue(std::string(v)) {}                  // NOLINT
  TFormatArg(const void* v) : FValue(reinterpret_cast<std::uintptr_t>(v)) {}  // NOLINT

  const std::variant<std::int64_t, std::uint64_t, double, std::string>& Value() const { return FValue; }

 private:
  std::variant<std::int64_t, std::uint64_t, double, std::string> FValue;
};

// Pascal-style Format in the C locale: %[index:][-][width][.precision]type with
// the types d, u, x, X, s, f, g, e, n, m, p and %%. A mismatch between a
// directive and its argument raises EConvertError.
std::string Format(const std::string& AFormat, const std::vector<TFormatArg>& AArgs);

template <class... A>
std::string FormatArgs(const std::string& AFormat, A&&... AArgs) {
  // Built one by one: an initializer list of variants trips a false
  // -Wmaybe-uninitialized in g++ 12 under the sanitizers.
  std::vector<TFormatArg> LArgs;
  LArgs.reserve(sizeof...(AArgs));
  (LArgs.emplace_back(std::forward<A>(AArgs)), ...);
  return Format(AFormat, LArgs);
}

// Root of the object model. Objects that need the most-derived behaviour at
// destruction override BeforeDestruction, which the one Free path calls
// before the destructor chain runs.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  // Called by Free before destruction, while the object is still whole.
  virtual void BeforeDestruction() {}

  // The unqualified class name, used in messages.
  std::string ClassName() const;
};

// The one way to destroy an object of the model; a null pointer is ignored.
void FreeObject(TObject* AObject);

template <class T>
void FreeAndNil(T*& AObject) {
  T* LObject = AObject;
  AObject = nullptr;
  FreeObject(LObject);
}

// Deleter for ownerless objects held by a routine, so that every early return
// and exception frees them through Free.
struct TFreeDeleter {
  void operator()(TObject* AObject) const { FreeObject(AObject); }
};

template <class T>
using TOwnedPtr = std::unique_ptr<T, TFreeDeleter>;

// The value of a hexadecimal digit (either case), or -1 for any other
// character.
constexpr int HexDigitValue(char32_t C) {
  if (C >= U'0' && C <= U'9') return static_cast<int>(C - U'0');
  if (C >= U'a' && C <= U'f') return static_cast<int>(C - U'a' + 10);
  if (C >= U'A' && C <= U'F') return static_cast<int>(C - U'A' + 10);
  return -1;
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF) of a character above 127 at
// ABytes (at most ALeft bytes are there) and its code point; 0 when it is
// ill-formed or cut off.
int WellFormedUTF8(const std::uint8_t* ABytes, std::size_t ALeft, char32_t& VCode);

// Runs a clean-up at scope exit: the try/finally of routines that own nothing
// a unique_ptr could hold.
template <class F>
class TScopeGuard {
 public:
  explicit TScopeGuard(F AFunc) : FFunc(std::move(AFunc)) {}
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;
  ~TScopeGuard() noexcept(false) {
    if (FActive) FFunc();
  }
  void Dismiss() { FActive = false; }

 private:
  F FFunc;
  bool FActive = true;
};
