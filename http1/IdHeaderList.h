#pragma once
// Header lines "Name: value" in the order sent or received. Names compare without regard to
// letter case; several lines may share a name.
#include <string>
#include <string_view>

#include "platform/StringList.h"

enum TIdHeaderQuotingType { QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP };

class TIdHeaderList : public TStringList {
 public:
  explicit TIdHeaderList(TIdHeaderQuotingType AQuoteType = QuoteHTTP);

  // The first value of AName, or "".
  std::string GetValue(std::string_view AName) const;
  // Replaces the first line of AName in place (and drops later ones), appends when there is
  // none; an empty value removes every line of that name.
  void SetValue(const std::string& AName, const std::string& AValue);
  // Always appends.
  void AddValue(const std::string& AName, const std::string& AValue);
  // Every value of AName, in order.
  void Extract(std::string_view AName, TStringList& VDest) const;
  // The index of the first line of AName, or -1.
  int IndexOfName(std::string_view AName) const;
  // The name and the (trimmed) value of line AIndex.
  std::string NameAt(int AIndex) const;
  std::string ValueAt(int AIndex) const;
  // A parameter such as "charset" inside AName's value ("text/html; charset=utf-8"), unquoted.
  std::string GetParam(std::string_view AName, std::string_view AParam) const;
  // Sets or (empty value) removes a parameter inside AName's value.
  void SetParam(const std::string& AName, const std::string& AParam, const std::string& AValue);
  // Adds the lines of AOther as they are.
  void AddStdValues(const TIdHeaderList& AOther) { AddStrings(AOther); }

  TIdHeaderQuotingType QuoteType() const { return FQuoteType; }
  bool UnfoldLines() const { return FUnfoldLines; }
  void SetUnfoldLines(bool value) { FUnfoldLines = value; }
  bool FoldLines() const { return FFoldLines; }
  void SetFoldLines(bool value) { FFoldLines = value; }
  int FoldLength() const { return FFoldLength; }
  void SetFoldLength(int value) { FFoldLength = value; }

 private:
  TIdHeaderQuotingType FQuoteType;
  bool FUnfoldLines = true;
  bool FFoldLines = false;
  int FFoldLength = 2147483647;  // never fold on output
};

// The value of a parameter inside a header value (for example "charset"), unquoted; "" if none.
std::string ExtractHeaderParam(std::string_view AValue, std::string_view AParam);
// The part of a header value before its first ';', trimmed ("text/html; charset=x" -> "text/html").
std::string HeaderMainValue(std::string_view AValue);
