/*
 * Holds the working parts of the JSON value classes: the number grammar with its conversions, and
 * the storage and lookup behind arrays and objects. An object's members live in two places, a
 * block right behind the object that the parser fills and a list in FExtra that Add fills; Member
 * joins them into one numbering for the other accessors. Lookups scan in order below IndexFrom
 * members and use the hash index from there on, so code that stores a member must call IndexMember
 * afterwards.
 */
#include "JSON.h"

#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "JSONConsts.h"
#include "JSONNames.h"
#include "JSONText.h"
#include "RTLConsts.h"

namespace {

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

// Number texts are read in the C locale whatever the program's locale is
// (the GUI toolkit sets the user's, which may want a decimal comma).
locale_t CNumericLocale() {
  // Made on the first call and kept for the rest of the program, so that a conversion does not
  // have to create a locale.
  static const locale_t LLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return LLocale;
}

}  // namespace

// Walks the text once, one grammar part after another, and accepts it only if that uses it up. An
// empty text or a lone "-" fails at the first digit check.
bool IsJSONNumber(std::string_view AText) {
  size_t i = 0;
  const size_t n = AText.size();
  if (i < n && AText[i] == '-') ++i;
  if (i >= n || !IsDigit(AText[i])) return false;
  // A leading zero stands alone: for "01" the index stops at 1 while n is 2, so the final
  // comparison refuses the text.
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
}

bool TJSONNumber::IsInteger() const {
  return FText.find_first_of(".eE") == std::string::npos;
}

// The IsInteger test also refuses "1e3", although its value is whole. A number past the range,
// such as 9223372036854775808, comes back from from_chars as an error code.
int64_t TJSONNumber::AsInt64() const {
  int64_t LValue = 0;
  const char* LEnd = FText.data() + FText.size();
  auto [LPtr, LError] = std::from_chars(FText.data(), LEnd, LValue);
  if (!IsInteger() || LError != std::errc() || LPtr != LEnd)
    throw EConvertError(FormatArgs(SErrNotAnInt64, FText));
  return LValue;
}

double TJSONNumber::AsFloat() const {
  // strtod_l rounds correctly and gives HUGE_VAL or a zero with the right
  // sign on overflow and underflow; the text is known to be a number.
  return strtod_l(FText.c_str(), nullptr, CNumericLocale());
}

TJSONArray::TJSONArray() = default;
TJSONArray::~TJSONArray() = default;

TJSONData* TJSONArray::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError(FormatArgs(SListIndexError, AIndex));
  return FItems[static_cast<size_t>(AIndex)].get();
}

int TJSONArray::Add(TOwnedPtr<TJSONData> AValue) {
  if (!AValue) throw EJSON(SErrMissingValue);
  FItems.push_back(std::move(AValue));
  return Count() - 1;
}

// What only some objects need: the members added after parsing (each name
// and value in an allocation of its own, so that neither moves), the index
// of a long object, and, for the top value of a parsed document, its names.
struct TJSONObject::TExtra {
  struct TAdded {
    std::string FName;
    TOwnedPtr<TJSONData> FValue;
  };
  std::vector<std::unique_ptr<TAdded>> FAdded;
  std::unordered_map<std::string_view, int> FIndex;
  std::unique_ptr<detail::TJSONNames> FNames;
};

void* TJSONObject::operator new(std::size_t ASize) {
  return ::operator new(ASize);
}

// One block for the object and its members. Fixed() expects them directly after the object, so
// ACount must cover every member the parser writes there.
void* TJSONObject::operator new(std::size_t ASize, TMemberCount ACount) {
  return ::operator new(ASize + ACount.FCount * sizeof(TMember));
}

void TJSONObject::operator delete(void* APointer) {
  ::operator delete(APointer);
}

// The language calls this form only when the constructor throws after the matching new.
void TJSONObject::operator delete(void* APointer, TMemberCount) {
  ::operator delete(APointer);
}

TJSONObject::TJSONObject() = default;

// Only the values behind the object are raw pointers that need freeing by hand; the added ones go
// with FExtra, after this loop.
TJSONObject::~TJSONObject() {
  for (std::uint32_t i = 0; i < FFixedCount; ++i) FreeObject(Fixed()[i].FValue);
}

TJSONObject::TExtra& TJSONObject::Extra() {
  if (!FExtra) FExtra = std::make_unique<TExtra>();
  return *FExtra;
}

void TJSONObject::KeepNames(std::unique_ptr<detail::TJSONNames> ANames) {
  Extra().FNames = std::move(ANames);
}

int TJSONObject::Count() const {
  return static_cast<int>(FFixedCount + (FExtra ? FExtra->FAdded.size() : 0));
}

// Parsed members come first, then the added ones: with 3 parsed and 2 added, index 4 is FAdded[1].
// The result is a pair of pointers and carries no ownership.
TJSONObject::TMember TJSONObject::Member(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError(FormatArgs(SListIndexError, AIndex));
  const auto LIndex = static_cast<std::size_t>(AIndex);
  if (LIndex < FFixedCount) return Fixed()[LIndex];
  const TExtra::TAdded& LAdded = *FExtra->FAdded[LIndex - FFixedCount];
  return TMember{&LAdded.FName, LAdded.FValue.get()};
}

const std::string& TJSONObject::Names(int AIndex) const {
  return *Member(AIndex).FName;
}

TJSONData* TJSONObject::Items(int AIndex) const {
  return Member(AIndex).FValue;
}

int TJSONObject::IndexOfName(std::string_view AName) const {
  const int LCount = Count();
  // FExtra needs no null check here: IndexMember has created it and filled the index once the
  // count reaches IndexFrom.
  if (static_cast<size_t>(LCount) >= IndexFrom) {
    auto It = FExtra->FIndex.find(AName);
    return It == FExtra->FIndex.end() ? -1 : It->second;
  }
  for (int i = 0; i < LCount; ++i) {
    if (*Member(i).FName == AName) return i;
  }
  return -1;
}

TJSONData* TJSONObject::Find(std::string_view AName) const {
  const int LIndex = IndexOfName(AName);
  return LIndex < 0 ? nullptr : Member(LIndex).FValue;
}

std::string TJSONObject::Get(std::string_view AName, const std::string& ADefault) const {
  const TJSONData* LValue = Find(AName);
  if (LValue == nullptr || LValue->JSONType() != jtString) return ADefault;
  return static_cast<const TJSONString*>(LValue)->GetValue();
}

// Names are viewed where they are kept, which never moves.
void TJSONObject::IndexMember(int AIndex) {
  const auto LCount = static_cast<size_t>(Count());
  if (LCount < IndexFrom) return;
  TExtra& LExtra = Extra();
  // The whole index is filled in two cases: when Add brings the count to exactly 8, and when the
  // parser hands over a longer object at once, say 20 members with the index still empty. After
  // that, one entry per added member is enough.
  if (LCount == IndexFrom || LExtra.FIndex.empty()) {
    LExtra.FIndex.reserve(2 * LCount);
    for (int i = 0; i < static_cast<int>(LCount); ++i) LExtra.FIndex.emplace(*Member(i).FName, i);
  } else {
    LExtra.FIndex.emplace(*Member(AIndex).FName, AIndex);
  }
}

int TJSONObject::Add(const std::string& AName, TOwnedPtr<TJSONData> AValue) {
  if (!AValue) throw EJSON(SErrMissingValue);
  // Checked before anything is stored: emplace in the index would keep the first entry, and a
  // second member of that name could not be found by it.
  if (IndexOfName(AName) >= 0) throw EJSON(FormatArgs(SErrDuplicateMember, JSONShownText(AName)));
  auto LAdded = std::make_unique<TExtra::TAdded>(TExtra::TAdded{AName, std::move(AValue)});
  TExtra& LExtra = Extra();
  LExtra.FAdded.push_back(std::move(LAdded));
  const int LIndex = Count() - 1;
  // The member must already be in FAdded, because IndexMember relies on Count and reads the name
  // through Member.
  IndexMember(LIndex);
  return LIndex;
}
