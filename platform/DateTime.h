#pragma once
// Date-time values: days since 1899-12-30 (a double); 0 means unset.
#include <string>

#include "platform/Types.h"

// Current local date and time, and current UTC.
TDateTime Now();
TDateTime NowUTC();
// Conversions between the local time zone and UTC for the given moment.
TDateTime LocalToUTC(TDateTime Value);
TDateTime UTCToLocal(TDateTime Value);

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour = 0, int Minute = 0, int Second = 0,
                         int MilliSecond = 0);
void DecodeDateTime(TDateTime Value, int& Year, int& Month, int& Day, int& Hour, int& Minute,
                    int& Second, int& MilliSecond);
// Day of week, 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime Value);

// Formats with the letters yyyy, yy, mm, dd, hh, nn, ss, zzz; other characters are copied.
// "yyyymmddhhnnsszzz" gives 17 digits.
std::string FormatDateTime(const std::string& Format, TDateTime Value);
// The IMF-fixdate of a UTC moment, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string DateTimeToHttpDate(TDateTime UTCValue);
// The IMF-fixdate of a local moment (converted to UTC first).
std::string LocalDateTimeToHttpDate(TDateTime LocalValue);
// Parses IMF-fixdate, RFC 850 and asctime forms into UTC; returns 0 when unparseable.
TDateTime HttpDateToDateTime(const std::string& Text);

// Unix time (seconds since 1970-01-01 UTC) and back.
TDateTime UnixToDateTime(double Seconds);
double DateTimeToUnix(TDateTime Value);
