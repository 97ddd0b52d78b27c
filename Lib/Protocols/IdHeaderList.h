// A block of protocol header lines ("Name: value", with folded continuation
// lines) kept line by line, with name-based access to the headers and to the
// parameters inside their values.
#pragma once

#include <string>
#include <string_view>

#include "Classes.h"
#include "IdGlobalProtocols.h"

class TIdHeaderList : public TStringList {
 public:
  explicit TIdHeaderList(TIdHeaderQuotingType AQuoteType);

  // Appends a new header line even when one of that name exists; an empty
  // name or value adds nothing.
  void AddValue(const std::string& AName, const std::string& AValue);
  // Appends the value of every header named AName, in order.
  void Extract(const std::string& AName, TStrings* ADest) const;

  // Header lists are copied line by line; any other list is read as
  // name=value entries.
  void AddStrings(const TStrings* AStrings) override;
  void AddStdValues(const TStrings* ASrc);
  // A plain string list receives one name=value entry per header, with its
  // continuation lines joined.
  void AssignTo(TPersistent* ADest) override;
  void ConvertToStdValues(TStrings* ADest) const;

  // The index of the first line whose name matches AName without regard to
  // case; -1 when there is none.
  int IndexOfName(const std::string& AName) const override;
  // The text of line AIndex before the first separator (not trimmed); empty
  // when the line has none.
  std::string GetName(int AIndex) const;
  std::string Names(int AIndex) const { return GetName(AIndex); }

  std::string GetValue(const std::string& AName) const override;
  // Replaces the header in place (or appends it); an empty value removes it
  // together with its continuation lines.
  void SetValue(const std::string& AName, const std::string& AValue) override;
  std::string Values(const std::string& AName) const { return GetValue(AName); }

  // Reads, or skips, the header starting at VLine and leaves VLine on the
  // first line after it.
  std::string GetValueFromLine(int& VLine) const;
  void SkipValueAtLine(int& VLine) const;

  // The folded pieces of one line, in a new list that the caller owns.
  TOwnedPtr<TStrings> FoldLine(const std::string& AString) const;
  void FoldLineToList(const std::string& AString, TStrings* ALines) const;
  // Replaces line AIndex by the folded pieces of AString.
  void FoldAndInsert(const std::string& AString, int AIndex);
  // Deletes the continuation lines that follow line AIndex.
  void DeleteFoldedLines(int AIndex);

  // One parameter of a structured value, such as the charset of a
  // Content-Type.
  std::string GetParam(const std::string& AName, const std::string& AParam) const;
  void SetParam(const std::string& AName, const std::string& AParam, const std::string& AValue);
  std::string Params(const std::string& AName, const std::string& AParam) const {
    return GetParam(AName, AParam);
  }
  // Everything after the main item of a value.
  std::string GetAllParams(const std::string& AName) const;
  void SetAllParams(const std::string& AName, const std::string& AValue);

  // Written between name and value; reading looks only for its right-trimmed
  // form, so ": " finds "Name:value" as well.
  const std::string& GetNameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(const std::string& AValue);
  bool GetUnfoldLines() const { return FUnfoldLines; }
  void SetUnfoldLines(bool AValue) { FUnfoldLines = AValue; }
  bool GetFoldLines() const { return FFoldLines; }
  void SetFoldLines(bool AValue) { FFoldLines = AValue; }
  int GetFoldLength() const { return FFoldLength; }
  void SetFoldLength(int AValue) { FFoldLength = AValue; }

 private:
  // The position of the separator in ALine, or npos.
  std::string::size_type FindSeparator(const std::string& ALine) const;
  // Whether the name of line AIndex is AName without regard to case, as
  // TextIsSame(GetName(AIndex), AName) but without copying the line.
  bool NameIs(int AIndex, std::string_view AName) const;
  TIdHeaderQuotingType ParamQuoting(const std::string& AName) const;

  std::string FNameValueSeparator;
  // The separator with trailing blanks removed, as searched when reading.
  std::string FSearchSeparator;
  bool FUnfoldLines = true;
  bool FFoldLines = true;
  int FFoldLength = 78;
  TIdHeaderQuotingType FQuoteType;
};
