/*
 * Checks and converts JSON numbers and manages the contents of arrays and objects. A number's text
 * is tested against the grammar once, on construction, and converted only on request. Arrays and
 * objects take over the values added to them and hand out plain pointers they still own. Once an
 * object holds IndexFrom members, Add also maintains a hash index, and IndexOfName uses it for
 * Find, Get and the duplicate check alike.
 */
#include "JSON.h"

#include <locale.h>

#include <charconv>
#include <cstdlib>

#include "JSONConsts.h"
#include "JSONText.h"
#include "RTLConsts.h"

namespace {

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

// Number texts are read in the C locale whatever the program's locale is
// (the GUI toolkit sets the user's, which may want a decimal comma).
locale_t CNumericLocale() {
  // Made on the first call and then reused, so a conversion does not pay for a new locale.
  static const locale_t LLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return LLocale;
}

}  // namespace

bool IsJSONNumber(std::string_view AText) {
  size_t i = 0;
  const size_t n = AText.size();
  if (i < n && AText[i] == '-') ++i;
  if (i >= n || !IsDigit(AText[i])) return false;
  // A leading zero must stand alone: for "01" the scan stops at index 1, and the final comparison
  // with length 2 refuses it.
  if (AText[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(AText[i])) ++i;
  }
  if (i < n && AText[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(AText[i])) return false;
    while (i < n && IsDigit(AText[i])) ++i;
  }
  if (i < n && (AText[i] == 'e' || AText[i] == 'E')) {
    ++i;
    if (i < n && (AText[i] == '+' || AText[i] == '-')) ++i;
    if (i >= n || !IsDigit(AText[i])) return false;
    while (i < n && IsDigit(AText[i])) ++i;
  }
  return i == n;
}

TJSONNumber::TJSONNumber(std::string AText) : FText(std::move(AText)) {
  if (!IsJSONNumber(FText)) throw EConvertError(FormatArgs(SErrInvalidNumber, FText));
  // Judged by spelling, not value: 1e2 and 1.0 are whole numbers but do not count as integers.
  FIsInteger = FText.find_first_of(".eE") == std::string::npos;
}

int64_t TJSONNumber::AsInt64() const {
  int64_t LValue = 0;
  const char* LEnd = FText.data() + FText.size();
  auto [LPtr, LError] = std::from_chars(FText.data(), LEnd, LValue);
  // 9223372036854775808, one above the largest int64_t, passes FIsInteger but fails through
  // LError.
  if (!FIsInteger || LError != std::errc() || LPtr != LEnd)
    throw EConvertError(FormatArgs(SErrNotAnInt64, FText));
  return LValue;
}

double TJSONNumber::AsFloat() const {
  // strtod_l rounds correctly and gives HUGE_VAL or a zero with the right
  // sign on overflow and underflow; the text is known to be a number.
  return strtod_l(FText.c_str(), nullptr, CNumericLocale());
}

TJSONData* TJSONArray::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError(FormatArgs(SListIndexError, AIndex));
  return FItems[static_cast<size_t>(AIndex)].get();
}

int TJSONArray::Add(TOwnedPtr<TJSONData> AValue) {
  if (!AValue) throw EJSON(SErrMissingValue);
  FItems.push_back(std::move(AValue));
  return Count() - 1;
}

const TJSONObject::TMember& TJSONObject::Member(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError(FormatArgs(SListIndexError, AIndex));
  return FMembers[static_cast<size_t>(AIndex)];
}

const std::string& TJSONObject::Names(int AIndex) const {
  return Member(AIndex).FName;
}

TJSONData* TJSONObject::Items(int AIndex) const {
  return Member(AIndex).FValue.get();
}

int TJSONObject::IndexOfName(std::string_view AName) const {
  if (FMembers.size() >= IndexFrom) {
    auto It = FIndex.find(AName);
    return It == FIndex.end() ? -1 : It->second;
  }
  for (size_t i = 0; i < FMembers.size(); ++i) {
    if (FMembers[i].FName == AName) return static_cast<int>(i);
  }
  return -1;
}

TJSONData* TJSONObject::Find(std::string_view AName) const {
  const int LIndex = IndexOfName(AName);
  return LIndex < 0 ? nullptr : FMembers[static_cast<size_t>(LIndex)].FValue.get();
}

std::string TJSONObject::Get(std::string_view AName, const std::string& ADefault) const {
  const TJSONData* LValue = Find(AName);
  if (LValue == nullptr || LValue->JSONType() != jtString) return ADefault;
  return static_cast<const TJSONString*>(LValue)->GetValue();
}

int TJSONObject::Add(const std::string& AName, TOwnedPtr<TJSONData> AValue) {
  if (!AValue) throw EJSON(SErrMissingValue);
  // Checked before anything is stored, so a refused name leaves members and index as they were.
  if (IndexOfName(AName) >= 0) throw EJSON(FormatArgs(SErrDuplicateMember, JSONShownText(AName)));
  FMembers.push_back(TMember{AName, std::move(AValue)});
  const int LIndex = Count() - 1;
  // The eighth member triggers the index: all eight names go in at once, with positions 0 to 7;
  // later members are added singly.
  if (FMembers.size() == IndexFrom) {
    FIndex.reserve(2 * IndexFrom);
    for (size_t i = 0; i < FMembers.size(); ++i) FIndex.emplace(FMembers[i].FName, static_cast<int>(i));
  } else if (FMembers.size() > IndexFrom) {
    // The key views the stored name, not AName, whose text may be gone after the call.
    FIndex.emplace(FMembers.back().FName, LIndex);
  }
  return LIndex;
}
