/*
 * Treats TDateTime as a day count in which 25569 is 1970-01-01 and converts it to Unix
 * milliseconds, which calendar arithmetic turns into civil dates and back. Local-time conversions
 * take the zone offset from localtime_r at the moment in question. Formatting and HTTP-date
 * parsing build on DecodeDateTime and EncodeDateTime.
 */
#include "platform/DateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/CodePage.h"

namespace {
constexpr double kUnixEpoch = 25569.0;  // 1970-01-01 as a TDateTime
constexpr double kMsPerDay = 86400000.0;
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls at the end of a year. 146097 is the number of
  // days in 400 Gregorian years.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // A negative day count rounds the era toward the past, so the day within the era stays
  // non-negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Milliseconds since the Unix epoch of a TDateTime (rounded to the millisecond).
int64_t ToUnixMs(TDateTime v) { return std::llround((v - kUnixEpoch) * kMsPerDay); }
TDateTime FromUnixMs(int64_t ms) { return kUnixEpoch + static_cast<double>(ms) / kMsPerDay; }

long OffsetSecondsAt(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}
}  // namespace

TDateTime NowUTC() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixMs(ms);
}

TDateTime Now() { return UTCToLocal(NowUTC()); }

TDateTime UTCToLocal(TDateTime Value) {
  // The offset is looked up at the whole second, with the milliseconds cut off.
  time_t t = static_cast<time_t>(ToUnixMs(Value) / 1000);
  return Value + OffsetSecondsAt(t) / 86400.0;
}

TDateTime LocalToUTC(TDateTime Value) {
  // The offset of the local moment: take it at the naive guess, then correct once.
  time_t guess = static_cast<time_t>(ToUnixMs(Value) / 1000);
  // Take local 10:00 in a zone two hours ahead. The guess is 10:00 UTC, stepping back its offset
  // gives 08:00 UTC, and the offset there is two hours, so the result is 08:00 UTC. Near an offset
  // change the two lookups can differ, and the second one is used.
  long off = OffsetSecondsAt(guess - OffsetSecondsAt(guess));
  return Value - off / 86400.0;
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                         int MilliSecond) {
  int64_t days = DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day));
  int64_t ms = days * 86400000LL + ((Hour * 60LL + Minute) * 60LL + Second) * 1000LL + MilliSecond;
  return FromUnixMs(ms);
}

void DecodeDateTime(TDateTime Value, int& Year, int& Month, int& Day, int& Hour, int& Minute,
                    int& Second, int& MilliSecond) {
  int64_t ms = ToUnixMs(Value);
  // Floor division puts times before 1970 on the previous day: -1 ms gives days -1 and rest
  // 86399999, which is 23:59:59.999 on 1969-12-31.
  int64_t days = ms >= 0 ? ms / 86400000LL : -((-ms + 86399999LL) / 86400000LL);
  int64_t rest = ms - days * 86400000LL;
  CivilFromDays(days, Year, Month, Day);
  Hour = static_cast<int>(rest / 3600000);
  Minute = static_cast<int>(rest / 60000 % 60);
  Second = static_cast<int>(rest / 1000 % 60);
  MilliSecond = static_cast<int>(rest % 1000);
}

int DayOfWeek(TDateTime Value) {
  int64_t ms = ToUnixMs(Value);
  // Same floor division as DecodeDateTime. Days -1 gives ((-1 + 7 + 4) % 7) + 1 = 4, a Wednesday.
  int64_t days = ms >= 0 ? ms / 86400000LL : -((-ms + 86399999LL) / 86400000LL);
  // 1970-01-01 was a Thursday (5 in 1 = Sunday numbering).
  return static_cast<int>(((days % 7) + 7 + 4) % 7) + 1;
}

std::string FormatDateTime(const std::string& Fmt, TDateTime Value) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(Value, y, mo, d, h, mi, s, ms);
  std::string lower = LowerCase(Fmt), out;
  char buf[16];
  for (size_t i = 0; i < Fmt.size();) {
    // Tokens match case-insensitively through the lowered copy, longer ones first. mm is always
    // the month and nn the minutes, and any other character is copied as it is. For example,
    // "yyyy-mm-dd" at the epoch gives "1970-01-01".
    auto at = [&](const char* tok) { return lower.compare(i, std::strlen(tok), tok) == 0; };
    if (at("yyyy")) {
      std::snprintf(buf, sizeof buf, "%04d", y), i += 4;
    } else if (at("yy")) {
      std::snprintf(buf, sizeof buf, "%02d", y % 100), i += 2;
    } else if (at("mm")) {
      std::snprintf(buf, sizeof buf, "%02d", mo), i += 2;
    } else if (at("dd")) {
      std::snprintf(buf, sizeof buf, "%02d", d), i += 2;
    } else if (at("hh")) {
      std::snprintf(buf, sizeof buf, "%02d", h), i += 2;
    } else if (at("nn")) {
      std::snprintf(buf, sizeof buf, "%02d", mi), i += 2;
    } else if (at("ss")) {
      std::snprintf(buf, sizeof buf, "%02d", s), i += 2;
    } else if (at("zzz")) {
      std::snprintf(buf, sizeof buf, "%03d", ms), i += 3;
    } else {
      buf[0] = Fmt[i++], buf[1] = 0;
    }
    out += buf;
  }
  return out;
}

std::string DateTimeToHttpDate(TDateTime UTCValue) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(UTCValue, y, mo, d, h, mi, s, ms);
  char buf[40];
  // DayOfWeek returns 1 to 7 with 1 as Sunday, hence the - 1 to index kDays.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[DayOfWeek(UTCValue) - 1], d, kMonths[mo - 1], y, h, mi, s);
  return buf;
}

std::string LocalDateTimeToHttpDate(TDateTime LocalValue) {
  return DateTimeToHttpDate(LocalToUTC(LocalValue));
}

TDateTime HttpDateToDateTime(const std::string& Text) {
  char wk[16] = {}, mon[4] = {};
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  auto monthIndex = [&]() {
    for (int i = 0; i < 12; ++i)
      if (SameText(mon, kMonths[i])) return i + 1;
    return 0;
  };
  // The three patterns are tried in turn, and the first that fills all seven fields is used.
  bool ok = std::sscanf(Text.c_str(), "%15[A-Za-z], %d %3s %d %d:%d:%d", wk, &d, mon, &y, &h, &mi,
                        &s) == 7 ||  // IMF-fixdate
            std::sscanf(Text.c_str(), "%15[A-Za-z], %d-%3s-%d %d:%d:%d", wk, &d, mon, &y, &h, &mi,
                        &s) == 7 ||  // RFC 850
            std::sscanf(Text.c_str(), "%15s %3s %d %d:%d:%d %d", wk, mon, &d, &h, &mi, &s, &y) ==
                7;  // asctime
  int m = ok ? monthIndex() : 0;
  // A parse failure or out-of-range field returns 0. A seconds value of 60 is allowed.
  if (!ok || m == 0 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 0;
  // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
  if (y < 100) y += y < 70 ? 2000 : 1900;
  return EncodeDateTime(y, m, d, h, mi, s);
}

TDateTime UnixToDateTime(double Seconds) { return kUnixEpoch + Seconds / 86400.0; }
double DateTimeToUnix(TDateTime Value) { return (Value - kUnixEpoch) * 86400.0; }
