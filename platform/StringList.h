#pragma once
// Ordered list of text lines with name=value lookup that ignores the case of names.
#include <string>
#include <string_view>
#include <vector>

#include "platform/Persistent.h"
#include "platform/Recycler.h"

class TStringList : public TPersistent {
  HALYARD_RECYCLED(TStringList)
 public:
  TStringList() = default;
  TStringList(const TStringList& other) = default;
  TStringList& operator=(const TStringList& other) = default;
  TStringList(TStringList&& other) noexcept = default;
  TStringList& operator=(TStringList&& other) noexcept = default;

  int Count() const { return static_cast<int>(FLines.size()); }
  bool IsEmpty() const { return FLines.empty(); }
  // Line at Index; raises EListError "List index out of bounds (%d)" when out of range.
  const std::string& Strings(int Index) const;
  void SetStrings(int Index, const std::string& value);
  // Line Index overwritten (its string keeps its room), or appended when Index is Count().
  void SetOrAdd(int Index, const std::string& value) {
    if (Index < Count())
      SetStrings(Index, value);
    else
      Add(value);
  }
  // Keeps the first aCount lines.
  void Truncate(int aCount) {
    if (aCount >= 0 && aCount < Count()) FLines.resize(static_cast<size_t>(aCount));
  }
  const std::string& operator[](int Index) const { return Strings(Index); }

  int Add(const std::string& s);
  int Add(std::string&& s);
  // Makes room for n lines in all.
  void Reserve(int n) { FLines.reserve(static_cast<size_t>(n)); }
  // Appends name, separator, value.
  int AddPair(const std::string& name, const std::string& value);
  void AddStrings(const TStringList& other);
  void Insert(int Index, const std::string& s);
  void Delete(int Index);
  void Clear() { FLines.clear(); }
  // Exchanges the lines with aLines, strings and storage alike (nothing is copied).
  void SwapLines(std::vector<std::string>& aLines) noexcept { FLines.swap(aLines); }
  // Exact index of a line, comparing without regard to case; -1 when absent.
  int IndexOf(std::string_view s) const;
  // Index of the first line whose name equals Name (case ignored); -1 when absent.
  int IndexOfName(std::string_view Name) const;

  // Name part of line Index (empty when the line has no separator).
  std::string Names(int Index) const;
  // Value part of line Index (empty when the line has no separator).
  std::string ValueFromIndex(int Index) const;
  // Value of the first line named Name; empty when absent.
  std::string Values(std::string_view Name) const;
  // Replaces the first line named Name, appends one when absent, removes it for an empty value.
  void SetValues(const std::string& Name, const std::string& Value);

  const std::string& NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(const std::string& value) { FNameValueSeparator = value; }

  // Lines joined with LineBreak (CR LF); a line break follows the last line too when
  // TrailingLineBreak is set (the default).
  std::string Text() const;
  // Splits at CR LF, LF or a lone CR.
  void SetText(std::string_view value);
  const std::string& LineBreak() const { return FLineBreak; }
  void SetLineBreak(const std::string& value) { FLineBreak = value; }
  bool TrailingLineBreak() const { return FTrailingLineBreak; }
  void SetTrailingLineBreak(bool value) { FTrailingLineBreak = value; }

  // Delimited form: lines joined with Delimiter; a line holding the delimiter, the quote
  // character or (unless StrictDelimiter) a space or control character is quoted.
  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char value) { FDelimiter = value; }
  char QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char value) { FQuoteChar = value; }
  bool StrictDelimiter() const { return FStrictDelimiter; }
  void SetStrictDelimiter(bool value) { FStrictDelimiter = value; }
  std::string DelimitedText() const;
  // Replaces the lines by the items of value: split at the delimiter (and, unless
  // StrictDelimiter, at spaces and control characters); quoted items keep what they hold,
  // a doubled quote standing for one.
  void SetDelimitedText(std::string_view value);
  std::string CommaText() const;
  void SetCommaText(std::string_view value);

  const std::vector<std::string>& Lines() const { return FLines; }
  auto begin() const { return FLines.begin(); }
  auto end() const { return FLines.end(); }

  void Assign(const TPersistent* Source) override;

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  void CheckIndex(int Index) const;
  size_t SeparatorPos(const std::string& line) const;

  std::vector<std::string> FLines;
  std::string FNameValueSeparator = "=";
  std::string FLineBreak = "\r\n";
  bool FTrailingLineBreak = true;
  char FDelimiter = ',';
  char FQuoteChar = '"';
  bool FStrictDelimiter = false;
};
