/*
 * Keeps dates as broken-down fields plus the offset of the zone they are shown in, and moves
 * between fields and epoch seconds with gmtime_r, localtime_r and timegm. One lazily built
 * NameTables instance, reached only through tables(), answers name lookups both ways and the named
 * zones, and its construction also seeds rand(). Format walks a picture by runs of equal letters.
 * ParseRFC822 cuts a mail date into pieces and passes it through mktime and localtime. DatePicture
 * lets Format be streamed.
 */
#include "support/datetime.h"

#include <cstdlib>
#include <map>
#include <vector>

#include "support/numbers.h"

namespace hlb {

namespace {

// Each array holds the short names first and then the long ones, at the short name's index plus 7
// or plus 12.
struct NameTables {
  const char* weekdays[14] = {"Sun",    "Mon",    "Tue",     "Wed",       "Thu",      "Fri",    "Sat",
                              "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const char* months[24] = {"Jan",     "Feb",      "Mar",   "Apr",   "May",  "Jun",  "Jul",
                            "Aug",     "Sep",      "Oct",   "Nov",   "Dec",  "January", "February",
                            "March",   "April",    "May",   "June",  "July", "August",  "September",
                            "October", "November", "December"};
  std::map<std::string, std::uint8_t> weekday_index;  // lower-case name -> 0-6
  std::map<std::string, std::uint8_t> month_index;    // lower-case name -> 0-11
  std::map<std::string, int> zone_offset;             // lower-case name -> seconds east

  NameTables();
};

// Lowers only ASCII A to Z, whatever the C locale, so "MAR", "Mar" and "mar" all find the same
// entry.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

NameTables::NameTables() {
  // The modulo folds each long name onto its short name's index, so "Tuesday" and "Tue" both give
  // 2; "May" appears twice, and both entries give 4.
  for (int i = 0; i < 14; ++i) weekday_index[ascii_lower(weekdays[i])] = static_cast<std::uint8_t>(i % 7);
  for (int i = 0; i < 24; ++i) month_index[ascii_lower(months[i])] = static_cast<std::uint8_t>(i % 12);
  zone_offset = {{"pst", -28800}, {"pdt", -25200}, {"mst", -25200}, {"mdt", -21600},
                 {"cst", -21600}, {"cdt", -18000}, {"est", -18000}, {"edt", -14400}};
  // Submission file names draw on rand(); the library seeds it here, once.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

const NameTables& tables() {
  // A function-local static is built once, on the first call, with thread-safe initialisation.
  static const NameTables instance;
  return instance;
}

// Seconds since the epoch of a broken-down UTC time; out-of-range fields carry over
// as they do for mktime. Unlike mktime it ignores the process's zone and its
// daylight-saving flag, so UTC wall-clock fields map back to the moment they show.
std::int64_t utc_seconds(const std::tm& fields) {
  // timegm normalises its argument in place; the caller's fields stay as they are.
  std::tm copy = fields;
  copy.tm_isdst = 0;
  return static_cast<std::int64_t>(::timegm(&copy));
}

// A decimal number the way a stream extraction reads it: 0 when nothing is readable,
// the type's limit when the digits overflow it.
template <class Number>
Number read_decimal(const std::string& text) {
  return leading_number<Number>(text, kLikeStrtol);
}

// The sign goes before the zero padding, so padded(-5, 2) is "-05", and wider values are never
// cut: padded(2008, 2) stays "2008". Negating in unsigned arithmetic also covers the lowest long
// long.
string padded(long long value, std::size_t width) {
  const bool negative = value < 0;
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

std::size_t run_length(const string& text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && text[end] == text[pos]) ++end;
  return end - pos;
}

}  // namespace

DateTime::DateTime() : valid(false), fields{}, offset(0) {}

DateTime::DateTime(std::time_t t) : valid(true), fields{}, offset(0) {
  if (::gmtime_r(&t, &fields) == nullptr) {
    valid = false;
    fields = std::tm{};
  }
}

// The local wall-clock fields, read as if they were UTC, minus the true moment give the offset:
// local 14:00 while UTC is 12:00 yields 7200.
int DateTime::LocalOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int>(utc_seconds(local) - now);
}

DateTime DateTime::Now(bool local) {
  const std::time_t now = std::time(nullptr);
  DateTime date(now);
  if (local && date.valid) {
    if (::localtime_r(&now, &date.fields) == nullptr) return DateTime();
    date.offset = static_cast<int>(utc_seconds(date.fields) - now);
  }
  return date;
}

// Fields sit offset seconds east of UTC, so subtracting the offset gives the moment: 14:00 at 7200
// is 12:00 UTC.
std::time_t DateTime::ToTime() const { return static_cast<std::time_t>(utc_seconds(fields) - offset); }

void DateTime::ConvertTo(int newOffset) {
  // For example, 12:00 at offset 0 with newOffset -18000 becomes 07:00 at -18000. If gmtime_r
  // fails, only valid is cleared; fields and offset keep their old values.
  const std::time_t t = static_cast<std::time_t>(utc_seconds(fields) + newOffset - offset);
  std::tm converted{};
  if (::gmtime_r(&t, &converted) == nullptr) {
    valid = false;
    return;
  }
  fields = converted;
  offset = newOffset;
}

string DateTime::WeekdayName(int index) {
  if (index < 0 || index >= 14) return string();
  return tables().weekdays[index];
}

string DateTime::MonthName(int index) {
  if (index < 0 || index >= 24) return string();
  return tables().months[index];
}

std::uint8_t DateTime::WeekdayFromName(const string& name) {
  const auto& index = tables().weekday_index;
  const auto found = index.find(ascii_lower(name));
  return found == index.end() ? 255 : found->second;
}

std::uint8_t DateTime::MonthFromName(const string& name) {
  const auto& index = tables().month_index;
  const auto found = index.find(ascii_lower(name));
  return found == index.end() ? 255 : found->second;
}

int DateTime::ZoneOffset(const string& zone) {
  const auto& named = tables().zone_offset;
  const auto found = named.find(ascii_lower(zone));
  if (found != named.end()) return found->second;
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return 0;
  // Only the digits after the sign are read, as hhmm: "+0530" gives 530, which is 5 hours and 30
  // minutes, or 19800.
  const int hhmm = read_decimal<std::int16_t>(zone.substr(1));
  const int seconds = hhmm / 100 * 3600 + hhmm % 100 * 60;
  return zone[0] == '-' ? -seconds : seconds;
}

string DateTime::Format(const DateTime& date, const string& picture) {
  tables();
  const std::tm& f = date.fields;
  const long long year = static_cast<long long>(f.tm_year) + 1900;
  const long long month = static_cast<long long>(f.tm_mon) + 1;
  // Names are looked up only for in-range fields, so an unnormalised tm_mon of 12 cannot pick
  // "January" out of the long-name half.
  const bool month_known = f.tm_mon >= 0 && f.tm_mon < 12;
  const bool weekday_known = f.tm_wday >= 0 && f.tm_wday < 7;
  string out;
  std::size_t pos = 0;
  while (pos < picture.size()) {
    const char c = picture[pos];
    const std::size_t run = run_length(picture, pos);
    std::size_t used = 1;
    switch (c) {
      // A run of three writes the two-digit year and then a literal "Y", so "YYY" for 2008 gives
      // "08Y". The double modulo keeps negative years in 0 to 99.
      case 'Y':
        if (run >= 4) {
          out += padded(year, 4);
          used = 4;
        } else if (run >= 2) {
          out += padded((year % 100 + 100) % 100, 2);
          used = 2;
        } else {
          out += c;
        }
        break;
      // A run of four or more writes the long name and uses up four letters, and a run of three
      // writes the short name. One or two letters write the number padded to that width, so March
      // gives "3" or "03".
      case 'M':
        if (run >= 4) {
          out += month_known ? MonthName(f.tm_mon + 12) : string();
          used = 4;
        } else if (run == 3) {
          out += month_known ? MonthName(f.tm_mon) : string();
          used = 3;
        } else {
          used = run;
          out += padded(month, used);
        }
        break;
      // Lower-case m is minutes and upper-case M is months. A run longer than two uses two
      // letters, and the rest starts a new token.
      case 'D':
      case 'h':
      case 'm':
      case 's': {
        const int value = c == 'D' ? f.tm_mday : c == 'h' ? f.tm_hour : c == 'm' ? f.tm_min : f.tm_sec;
        used = run >= 2 ? 2 : 1;
        out += padded(value, used);
        break;
      }
      case 'w':
        used = run >= 2 ? 2 : 1;
        if (weekday_known) out += WeekdayName(used == 2 ? f.tm_wday + 7 : f.tm_wday);
        break;
      default:
        out += c;
        break;
    }
    pos += used;
  }
  return out;
}

string DateTime::FormatRFC822(const DateTime& date) {
  // A single D gives an unpadded day. The zone text is fixed, so the fields must already be UTC.
  return Format(date, "w, D MMM YYYY hh:mm:ss") + " +0000 (GMT)";
}

DateTime DateTime::ParseRFC822(const string& text) {
  const std::vector<string> pieces = text.split(" ,");
  if (pieces.size() < 5) return DateTime();

  std::size_t next = 0;
  // A first piece that reads as 0 is taken for a weekday name. It must be a known one, and the day
  // then comes from the next piece.
  int day = read_decimal<int>(pieces[next++]);
  if (day == 0) {
    if (WeekdayFromName(pieces[0]) == 255 || pieces.size() < 6) return DateTime();
    day = read_decimal<int>(pieces[next++]);
  }

  const std::uint8_t month = MonthFromName(pieces[next++]);
  if (month == 255) return DateTime();

  const int year = read_decimal<int>(pieces[next++]);
  // Years above 1900 are full years and the rest count from 1900, so "2008" gives 108 and "98"
  // gives 98. Anything past 300 is refused.
  const int years_since_1900 = year > 1900 ? year - 1900 : year;
  if (years_since_1900 > 300) return DateTime();

  const std::vector<string> clock = pieces[next++].split(":");
  if (clock.size() < 2) return DateTime();

  std::tm fields{};
  fields.tm_mday = day;
  fields.tm_mon = month;
  fields.tm_year = years_since_1900;
  fields.tm_hour = read_decimal<int>(clock[0]);
  fields.tm_min = read_decimal<int>(clock[1]);
  fields.tm_sec = clock.size() > 2 ? read_decimal<int>(clock[2]) : 0;
  fields.tm_isdst = -1;
  // mktime and localtime cancel out, leaving the wall-clock fields shifted by the zone.
  std::time_t t = std::mktime(&fields);
  if (t == static_cast<std::time_t>(-1)) return DateTime();
  // The minimum piece counts checked above guarantee this zone piece exists. Subtracting its
  // offset moves 14:03 at "+0200" to 12:03 UTC.
  t -= ZoneOffset(pieces[next]);

  DateTime date;
  if (::localtime_r(&t, &date.fields) == nullptr) return DateTime();
  date.valid = true;
  return date;
}

std::ostream& DatePicture::apply(std::ostream& os) const { return os << DateTime::Format(date_, picture_); }

}  // namespace hlb
