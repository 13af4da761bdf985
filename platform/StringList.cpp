/*
 * Keeps an ordered vector of lines whose index checks raise EListError, plus three views of the
 * same lines: name/value pairs split at the first FNameValueSeparator, line-broken text, and
 * delimited text with quoting. Lookups by content go through SameText. Assign and AssignTo copy
 * lines between string lists and fall back to TPersistent otherwise.
 */
#include "platform/StringList.h"

#include "platform/CodePage.h"

void TStringList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Format("List index out of bounds (%d)", Index));
}

const std::string& TStringList::Strings(int Index) const {
  CheckIndex(Index);
  return FLines[static_cast<size_t>(Index)];
}

void TStringList::SetStrings(int Index, const std::string& value) {
  CheckIndex(Index);
  FLines[static_cast<size_t>(Index)] = value;
}

int TStringList::Add(const std::string& s) {
  FLines.push_back(s);
  return Count() - 1;
}

int TStringList::Add(std::string&& s) {
  FLines.push_back(std::move(s));
  return Count() - 1;
}

int TStringList::AddPair(const std::string& name, const std::string& value) {
  return Add(name + FNameValueSeparator + value);
}

void TStringList::AddStrings(const TStringList& other) {
  FLines.insert(FLines.end(), other.FLines.begin(), other.FLines.end());
}

void TStringList::Insert(int Index, const std::string& s) {
  // Unlike CheckIndex, Index may equal Count here, which appends at the end.
  if (Index < 0 || Index > Count()) throw EListError(Format("List index out of bounds (%d)", Index));
  FLines.insert(FLines.begin() + Index, s);
}

void TStringList::Delete(int Index) {
  CheckIndex(Index);
  FLines.erase(FLines.begin() + Index);
}

int TStringList::IndexOf(std::string_view s) const {
  for (size_t i = 0; i < FLines.size(); ++i)
    if (SameText(FLines[i], s)) return static_cast<int>(i);
  return -1;
}

size_t TStringList::SeparatorPos(const std::string& line) const {
  // With an empty separator no line has a name, so Names and ValueFromIndex both give "".
  return FNameValueSeparator.empty() ? std::string::npos : line.find(FNameValueSeparator);
}

int TStringList::IndexOfName(std::string_view Name) const {
  // A line's name ends at its first separator: a name holding the separator never matches,
  // and otherwise a line matches when the separator stands right after the name.
  const std::string_view sep(FNameValueSeparator);
  if (sep.empty() || Name.find(sep) != std::string_view::npos) return -1;
  const size_t need = Name.size() + sep.size();
  // An empty name matches the first line that starts with the separator, e.g. "=x" when the
  // separator is "=".
  if (Name.empty()) {
    for (size_t i = 0; i < FLines.size(); ++i)
      if (std::string_view(FLines[i]).compare(0, sep.size(), sep) == 0)
        return static_cast<int>(i);
    return -1;
  }
  // The first letter, either case, rules out most lines before the whole name is compared.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // lower folds ASCII letters only; it merely filters, and SameText decides the match.
  const char first = lower(Name[0]);
  for (size_t i = 0; i < FLines.size(); ++i) {
    const std::string_view line(FLines[i]);
    // With "=", Name "Host" needs a line of at least 5 characters; "host=a" passes on 'h', on '='
    // at position 4, and then goes to SameText with "host".
    if (line.size() >= need && lower(line[0]) == first &&
        line.compare(Name.size(), sep.size(), sep) == 0 &&
        SameText(line.substr(0, Name.size()), Name))
      return static_cast<int>(i);
  }
  return -1;
}

std::string TStringList::Names(int Index) const {
  const std::string& line = Strings(Index);
  size_t p = SeparatorPos(line);
  return p == std::string::npos ? std::string() : line.substr(0, p);
}

std::string TStringList::ValueFromIndex(int Index) const {
  const std::string& line = Strings(Index);
  size_t p = SeparatorPos(line);
  return p == std::string::npos ? std::string() : line.substr(p + FNameValueSeparator.size());
}

std::string TStringList::Values(std::string_view Name) const {
  int i = IndexOfName(Name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string& Name, const std::string& Value) {
  int i = IndexOfName(Name);
  // An empty Value deletes the line rather than storing "Name="; an unknown name with a value is
  // appended.
  if (Value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i >= 0) {
    FLines[static_cast<size_t>(i)] = Name + FNameValueSeparator + Value;
  } else {
    AddPair(Name, Value);
  }
}

std::string TStringList::Text() const {
  std::string out;
  for (size_t i = 0; i < FLines.size(); ++i) {
    out += FLines[i];
    // FTrailingLineBreak adds a break after the last line too; without it, the break only joins
    // lines.
    if (FTrailingLineBreak || i + 1 < FLines.size()) out += FLineBreak;
  }
  return out;
}

void TStringList::SetText(std::string_view value) {
  FLines.clear();
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    // CR, LF and CRLF each end a line: "a\r\nb\n" gives "a" and "b", and "a\n\nb" gives three
    // lines, the middle one empty; a final break adds no empty line.
    if (value[i] == '\r' || value[i] == '\n') {
      FLines.emplace_back(value.substr(start, i - start));
      if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < value.size()) FLines.emplace_back(value.substr(start));
}

std::string TStringList::DelimitedText() const {
  auto needsQuote = [this](const std::string& s) {
    // A lone empty line is quoted because empty text reads back as no lines at all, while "" reads
    // back as one empty line.
    if (s.empty() && FLines.size() == 1) return true;
    for (char c : s) {
      if (c == FDelimiter || c == FQuoteChar || c == '\0') return true;
      // Without FStrictDelimiter, blanks and control characters end an unquoted item on reading,
      // so lines holding them are quoted.
      if (!FStrictDelimiter && static_cast<uint8_t>(c) <= ' ') return true;
    }
    return false;
  };
  std::string out;
  for (size_t i = 0; i < FLines.size(); ++i) {
    if (i > 0) out.push_back(FDelimiter);
    const std::string& s = FLines[i];
    if (!needsQuote(s)) {
      out += s;
      continue;
    }
    out.push_back(FQuoteChar);
    for (char c : s) {
      // A quote inside the item is doubled, so a"b is written as "a""b".
      if (c == FQuoteChar) out.push_back(FQuoteChar);
      out.push_back(c);
    }
    out.push_back(FQuoteChar);
  }
  return out;
}

void TStringList::SetDelimitedText(std::string_view value) {
  FLines.clear();
  // Unless FStrictDelimiter is set, blanks separate items just as the delimiter does.
  auto isSpace = [this](char c) { return !FStrictDelimiter && static_cast<uint8_t>(c) <= ' '; };
  size_t i = 0, n = value.size();
  while (i < n && isSpace(value[i])) ++i;
  // With ',' and '"', the text a,"b""c", yields a, b"c and an empty third item.
  while (i < n) {
    std::string item;
    if (value[i] == FQuoteChar) {
      ++i;
      while (i < n) {
        if (value[i] == FQuoteChar) {
          // A doubled quote stands for one literal quote; a single quote closes the quoted part.
          if (i + 1 < n && value[i + 1] == FQuoteChar) {
            item.push_back(FQuoteChar);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(value[i++]);
      }
      // Anything up to the next separator after a closing quote belongs to the item.
      while (i < n && value[i] != FDelimiter && !isSpace(value[i])) item.push_back(value[i++]);
    } else {
      while (i < n && value[i] != FDelimiter && !isSpace(value[i])) item.push_back(value[i++]);
    }
    FLines.push_back(std::move(item));
    while (i < n && isSpace(value[i])) ++i;
    if (i < n && value[i] == FDelimiter) {
      ++i;
      while (i < n && isSpace(value[i])) ++i;
      if (i == n) FLines.emplace_back();  // a trailing delimiter ends with an empty item
    }
  }
}

std::string TStringList::CommaText() const {
  TStringList copy(*this);
  // Works on a copy so this list's own delimiter and quote character stay as they are.
  copy.FDelimiter = ',';
  copy.FQuoteChar = '"';
  return copy.DelimitedText();
}

void TStringList::SetCommaText(std::string_view value) {
  // Saved and restored around the parse, so comma and double quote apply to this call only.
  char d = FDelimiter, q = FQuoteChar;
  FDelimiter = ',';
  FQuoteChar = '"';
  SetDelimitedText(value);
  FDelimiter = d;
  FQuoteChar = q;
}

void TStringList::Assign(const TPersistent* Source) {
  if (auto* src = FastCast<const TStringList>(Source)) {
    // Only the lines are copied; this list's separator, delimiter and other settings stay.
    if (src != this) FLines = src->FLines;
    return;
  }
  TPersistent::Assign(Source);
}

void TStringList::AssignTo(TPersistent* Dest) const {
  // The counterpart of Assign for a string-list destination, again copying lines only.
  if (auto* dst = FastCast<TStringList>(Dest)) {
    dst->FLines = FLines;
    return;
  }
  TPersistent::AssignTo(Dest);
}
