/*
 * Keeps header lines as plain "Name: value" strings in the inherited string list and parses them
 * on every access, rather than storing names and values separately. Each lookup splits a line at
 * its first colon, trims spaces, tabs and trailing carriage returns, and compares names without
 * regard to case. The parameter helpers treat a value as a main part followed by ';'-separated
 * name=value pairs. GetParam reads one of them through ExtractHeaderParam, and SetParam rebuilds
 * the whole value and writes it back through SetValue.
 */
#include "http1/IdHeaderList.h"

#include "platform/CodePage.h"

namespace {
// Splits a line at its first ':'; a line without one is all name.
void SplitLine(std::string_view ALine, std::string_view& VName, std::string_view& VValue) {
  // Only the first ':' splits the line, so "Host: example:8080" gives the value " example:8080"
  // with the port intact.
  const size_t colon = ALine.find(':');
  if (colon == std::string_view::npos) {
    VName = ALine;
    VValue = {};
    return;
  }
  VName = ALine.substr(0, colon);
  VValue = ALine.substr(colon + 1);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value, one per ';'-separated part after the first, honouring
// quoted strings (a ';' inside quotes does not split).
template <class F>
void ForEachParam(std::string_view AValue, F AVisit) {
  size_t i = 0;
  bool first = true;
  // The '<=' lets the loop visit the empty part after a trailing ';'. For an empty value it runs
  // once, for the main part only.
  while (i <= AValue.size()) {
    size_t start = i;
    bool quoted = false;
    while (i < AValue.size() && (quoted || AValue[i] != ';')) {
      if (AValue[i] == '"') quoted = !quoted;
      // Inside quotes a backslash skips the next character, so an escaped quote does not end the
      // quoted run and an escaped ';' does not split.
      if (AValue[i] == '\\' && quoted && i + 1 < AValue.size()) ++i;
      ++i;
    }
    std::string_view part = TrimHeaderSpace(AValue.substr(start, i - start));
    // Steps over the ';' that stopped the scan, or past the end, which ends the outer loop.
    ++i;
    // The first part is the main value, for example "text/html" in "text/html; charset=utf-8", and
    // it is never passed to the visitor.
    if (first) {
      first = false;
      continue;
    }
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (!AVisit(TrimHeaderSpace(part), std::string_view{})) return;
    } else if (!AVisit(TrimHeaderSpace(part.substr(0, eq)), TrimHeaderSpace(part.substr(eq + 1)))) {
      return;
    }
  }
}

std::string Unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    // Drops each backslash and keeps the character after it: the quoted value "a\"b" becomes a"b.
    if (s[i] == '\\' && i + 2 < s.size()) ++i;
    out += s[i];
  }
  return out;
}
}  // namespace

std::string ExtractHeaderParam(std::string_view AValue, std::string_view AParam) {
  std::string result;
  ForEachParam(AValue, [&](std::string_view AName, std::string_view AVal) {
    // Returning false stops the walk at the first match, so the first of several equal parameters
    // wins.
    if (!SameText(AName, AParam)) return true;
    result = Unquote(AVal);
    return false;
  });
  return result;
}

std::string HeaderMainValue(std::string_view AValue) {
  // When there is no ';', find returns npos and substr takes the whole value.
  return std::string(TrimHeaderSpace(AValue.substr(0, AValue.find(';'))));
}

TIdHeaderList::TIdHeaderList(TIdHeaderQuotingType AQuoteType) : FQuoteType(AQuoteType) {
  // Lines built by SetValue and AddValue use ": ", while reading accepts any spaces around the
  // colon.
  SetNameValueSeparator(": ");
}

int TIdHeaderList::IndexOfName(std::string_view AName) const {
  for (int i = 0; i < Count(); ++i) {
    std::string_view name, value;
    SplitLine(Strings(i), name, value);
    if (SameText(TrimHeaderSpace(name), AName)) return i;
  }
  return -1;
}

std::string TIdHeaderList::NameAt(int AIndex) const {
  std::string_view name, value;
  SplitLine(Strings(AIndex), name, value);
  return std::string(TrimHeaderSpace(name));
}

std::string TIdHeaderList::ValueAt(int AIndex) const {
  std::string_view name, value;
  SplitLine(Strings(AIndex), name, value);
  return std::string(TrimHeaderSpace(value));
}

std::string TIdHeaderList::GetValue(std::string_view AName) const {
  const int i = IndexOfName(AName);
  return i < 0 ? std::string() : ValueAt(i);
}

void TIdHeaderList::SetValue(const std::string& AName, const std::string& AValue) {
  int i = IndexOfName(AName);
  if (AValue.empty()) {
    // Each pass searches again from the start, because a deletion shifts the indices that follow
    // it.
    for (; i >= 0; i = IndexOfName(AName)) Delete(i);
    return;
  }
  const std::string line = AName + NameValueSeparator() + AValue;
  if (i < 0) {
    Add(line);
    return;
  }
  SetStrings(i, line);
  // Walks backwards so that deleting line j does not shift lines not yet checked; line i itself is
  // kept.
  for (int j = Count() - 1; j > i; --j)
    if (SameText(NameAt(j), AName)) Delete(j);
}

void TIdHeaderList::AddValue(const std::string& AName, const std::string& AValue) {
  Add(AName + NameValueSeparator() + AValue);
}

void TIdHeaderList::Extract(std::string_view AName, TStringList& VDest) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(NameAt(i), AName)) VDest.Add(ValueAt(i));
}

std::string TIdHeaderList::GetParam(std::string_view AName, std::string_view AParam) const {
  return ExtractHeaderParam(GetValue(AName), AParam);
}

void TIdHeaderList::SetParam(const std::string& AName, const std::string& AParam,
                             const std::string& AValue) {
  const std::string current = GetValue(AName);
  std::string result = HeaderMainValue(current);
  // Rebuilds the value as the main part plus every other parameter, in order and reformatted as ";
  // name=value". For example, "text/html; charset=x; q=1" set to charset utf-8 becomes "text/html;
  // q=1; charset=utf-8". An empty result removes the header through SetValue.
  ForEachParam(current, [&](std::string_view AN, std::string_view AV) {
    if (!SameText(AN, AParam)) {
      result += "; ";
      result += AN;
      if (!AV.empty()) result += "=" + std::string(AV);
    }
    return true;
  });
  if (!AValue.empty()) result += "; " + AParam + "=" + AValue;
  SetValue(AName, result);
}
