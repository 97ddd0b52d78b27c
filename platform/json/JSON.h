// The JSON object model: one class per kind of value. Arrays and objects own
// their elements; a document is freed through its top value (TOwnedPtr or
// FreeObject). Text is UTF-8 throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SysUtils.h"

enum TJSONType { jtNull, jtBoolean, jtNumber, jtString, jtArray, jtObject };

// Raised by the object model: a name added twice to one object, a missing
// value added to an array or object.
class EJSON : public Exception {
 public:
  using Exception::Exception;
};

class TJSONData : public TObject {
 public:
  virtual TJSONType JSONType() const = 0;
};

class TJSONNull final : public TJSONData {
 public:
  TJSONType JSONType() const override { return jtNull; }
};

class TJSONBoolean final : public TJSONData {
 public:
  explicit TJSONBoolean(bool AValue) : FValue(AValue) {}
  TJSONType JSONType() const override { return jtBoolean; }
  bool GetValue() const { return FValue; }

 private:
  bool FValue;
};

// A number keeps its text as written, so that no digit is lost however long
// it is; the conversions read that text.
class TJSONNumber final : public TJSONData {
 public:
  // AText must follow JSON's number grammar, otherwise EConvertError.
  explicit TJSONNumber(std::string AText);
  TJSONType JSONType() const override { return jtNumber; }

  const std::string& GetText() const { return FText; }
  // True when the text has neither a fraction nor an exponent.
  bool IsInteger() const;
  // The integer; EConvertError unless IsInteger and it fits 64 bits.
  int64_t AsInt64() const;
  // The nearest double; a magnitude beyond its range gives an infinity,
  // one below it a zero, each with the number's sign.
  double AsFloat() const;

 private:
  // The text alone: a flag beside it would round every number up to the
  // next allocation size.
  std::string FText;
};

// True when AText is one complete number of JSON's grammar:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view AText);

class TJSONString final : public TJSONData {
 public:
  explicit TJSONString(std::string AValue) : FValue(std::move(AValue)) {}
  TJSONType JSONType() const override { return jtString; }
  const std::string& GetValue() const { return FValue; }

 private:
  std::string FValue;
};

class TJSONParser;
namespace detail {
struct TJSONNames;
}

class TJSONArray final : public TJSONData {
 public:
  TJSONArray();
  ~TJSONArray() override;
  TJSONType JSONType() const override { return jtArray; }

  int Count() const { return static_cast<int>(FItems.size()); }
  // The element at AIndex (from 0); EListError outside the array.
  TJSONData* Items(int AIndex) const;
  // Appends AValue and takes it over; returns its index. A null AValue
  // raises EJSON.
  int Add(TOwnedPtr<TJSONData> AValue);

 private:
  friend class TJSONParser;
  // The member names of a parsed document whose top value this is; the
  // objects inside it refer to them. Declared first, so freed last.
  std::unique_ptr<detail::TJSONNames> FNames;
  std::vector<TOwnedPtr<TJSONData>> FItems;
};

// Members keep the order of the document. Names are compared exactly, byte
// for byte (so case-sensitively).
//
// A parsed object is one allocation: the object and its members right
// behind it, each member a name (shared by every object of the document
// that uses it) and its value. Members added later, and the index of a long
// object, live apart, so that no name or value ever moves.
class TJSONObject final : public TJSONData {
 public:
  TJSONObject();
  ~TJSONObject() override;
  TJSONType JSONType() const override { return jtObject; }

  int Count() const;
  // Name and value of the member at AIndex (from 0); EListError outside.
  const std::string& Names(int AIndex) const;
  TJSONData* Items(int AIndex) const;
  // The index of the member AName, or -1.
  int IndexOfName(std::string_view AName) const;
  // The value of member AName, or nullptr when there is none.
  TJSONData* Find(std::string_view AName) const;
  // The text of member AName when it exists and is a string; ADefault when
  // it is missing or of any other kind (null, number, boolean, array,
  // object).
  std::string Get(std::string_view AName, const std::string& ADefault) const;

  // Appends the member and takes AValue over; returns its index. A name the
  // object holds already raises EJSON "Duplicate object member", a null
  // AValue EJSON too; the object is unchanged then.
  int Add(const std::string& AName, TOwnedPtr<TJSONData> AValue);

  static void* operator new(std::size_t ASize);
  static void operator delete(void* APointer);

 private:
  friend class TJSONParser;
  struct TMember {
    const std::string* FName;
    TJSONData* FValue;  // owned
  };
  struct TMemberCount {
    std::size_t FCount;
  };
  struct TExtra;

  // An object with room for ACount members behind it, for the parser.
  static void* operator new(std::size_t ASize, TMemberCount ACount);
  static void operator delete(void* APointer, TMemberCount ACount);

  // Small objects are searched in order; from this size on a hash index
  // keeps every lookup, and so the duplicate check of a long object, cheap.
  static constexpr size_t IndexFrom = 8;

  TMember* Fixed() const { return reinterpret_cast<TMember*>(const_cast<TJSONObject*>(this) + 1); }
  TMember Member(int AIndex) const;
  TExtra& Extra();
  void IndexMember(int AIndex);
  // For the top value of a parsed document.
  void KeepNames(std::unique_ptr<detail::TJSONNames> ANames);

  // Members behind the object (parsed ones).
  std::uint32_t FFixedCount = 0;
  std::unique_ptr<TExtra> FExtra;
};
