// Calendar dates for the support library.
//
// hlb::DateTime is a plain value: a broken-down time (`fields`) together with the
// offset of the zone it is expressed in. It is made from the clock or a time value,
// formatted with picture strings (the backup suffix ".YYYYMMDD-hhmmss"), written as
// RFC 822 mail dates and parsed back from them.
//
// The module owns the process-wide name tables (weekday, month and zone names),
// built once on first use, thread-safely, and never changed afterwards; building
// them also seeds rand() once. Every function may be called from any thread. The
// results of ParseRFC822 and Now(true) go through the process's time zone (TZ),
// which callers must not change while other threads use dates.
#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>

#include "support/string.h"

namespace hlb {

class DateTime {
 public:
  // An invalid date (all fields zero).
  DateTime();
  // The moment `t` in UTC.
  explicit DateTime(std::time_t t);

  // Seconds east of UTC of the local zone right now (daylight saving included).
  static int LocalOffset();
  // The current time in UTC, or in the local zone when `local` is true.
  static DateTime Now(bool local);

  // The moment this value stands for, whatever zone it is expressed in.
  std::time_t ToTime() const;
  // Re-expresses the same moment in the zone `newOffset` seconds east of UTC.
  void ConvertTo(int newOffset);

  bool IsValid() const { return valid; }
  std::uint16_t Year() const { return static_cast<std::uint16_t>(fields.tm_year + 1900); }
  int Month() const { return fields.tm_mon; }  // 0-11
  int Day() const { return fields.tm_mday; }
  int Hour() const { return fields.tm_hour; }
  int Minute() const { return fields.tm_min; }
  int Second() const { return fields.tm_sec; }

  // Index 0-6 short names from Sunday, 7-13 long names; "" outside.
  static string WeekdayName(int index);
  // Index 0-11 short names from January, 12-23 long names; "" outside.
  static string MonthName(int index);
  // Case-insensitive, short or long name; 255 when unknown.
  static std::uint8_t WeekdayFromName(const string& name);
  static std::uint8_t MonthFromName(const string& name);
  // Seconds east of UTC for a zone name (PST ... EDT) or "+hhmm"/"-hhmm"; 0 otherwise.
  static int ZoneOffset(const string& zone);

  // Replaces the tokens YYYY YY MMMM MMM MM M DD D hh h mm m ss s ww w (longest
  // first) by the fields as stored; other characters are copied.
  static string Format(const DateTime& date, const string& picture);
  // "Wed, 5 Mar 2008 14:03:09 +0000 (GMT)"; the date must be in UTC.
  static string FormatRFC822(const DateTime& date);
  // The moment of an RFC 822 date in UTC; check IsValid().
  static DateTime ParseRFC822(const string& text);

  bool valid;
  std::tm fields;
  int offset;  // seconds east of UTC of the zone `fields` are expressed in
};

// `os << DatePicture(date, "YYYY-MM-DD")` writes DateTime::Format(date, picture).
class DatePicture : public ostream_func {
 public:
  DatePicture(const DateTime& date, const string& picture) : date_(date), picture_(picture) {}
  std::ostream& apply(std::ostream& os) const override;

 private:
  DateTime date_;
  string picture_;
};

}  // namespace hlb
