/*
 * Tests hlb::DateTime: building UTC fields from a time_t, picture and RFC 822 formatting, RFC 822
 * parsing into UTC, offset conversion, and the zone, weekday and month lookups. ScopedZone sets
 * TZ, calls tzset, and puts the old value back on destruction. InEveryZone wraps each TEST_P in a
 * ScopedZone, so those tests run once per POSIX zone string in kZones, showing the results do not
 * depend on the process's local zone. ExpectFields compares broken-down values where the month is
 * zero-based like tm_mon but the year is the full year.
 */
#include "support/datetime.h"

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using hlb::DateTime;

// Wednesday 5 March 2008 14:03:09 UTC.
constexpr std::time_t kMarch5 = 1204725789;
// Saturday 5 July 2008 14:03:09 UTC, inside daylight saving time in New York.
constexpr std::time_t kJuly5 = 1215266589;

// Runs a test under a chosen TZ and puts the previous one back afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    // A separate flag is kept because an unset TZ and a TZ set to an empty string are different
    // settings, and the destructor must restore whichever one was there.
    had_previous_ = previous != nullptr;
    if (had_previous_) previous_ = previous;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Calling tzset again after changing TZ makes the C library reload the zone, so later tests do
  // not keep this test's zone.
  ~ScopedZone() {
    if (had_previous_) {
      ::setenv("TZ", previous_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_previous_ = false;
  std::string previous_;
};

// POSIX zone strings need no tz database: UTC, US Eastern with its rules, and India
// (east of UTC, half-hour offset, no daylight saving).
const char* const kZones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"};

class InEveryZone : public testing::TestWithParam<const char*> {
 protected:
  // The zone is set in SetUp and dropped in TearDown, so every parameter gets a fresh zone and the
  // previous TZ is back before the next test starts.
  void SetUp() override { zone_.reset(new ScopedZone(GetParam())); }
  void TearDown() override { zone_.reset(); }

 private:
  std::unique_ptr<ScopedZone> zone_;
};

// Each TEST_P on InEveryZone runs three times, once for each entry of kZones.
INSTANTIATE_TEST_SUITE_P(Zones, InEveryZone, testing::ValuesIn(kZones));

struct Fields {
  int year, month, day, hour, minute, second;
};

// Month is compared as stored, zero-based: March is 2, not 3.
void ExpectFields(const DateTime& date, const Fields& f) {
  EXPECT_TRUE(date.IsValid());
  EXPECT_EQ(date.Year(), f.year);
  EXPECT_EQ(date.Month(), f.month);
  EXPECT_EQ(date.Day(), f.day);
  EXPECT_EQ(date.Hour(), f.hour);
  EXPECT_EQ(date.Minute(), f.minute);
  EXPECT_EQ(date.Second(), f.second);
}

// Whatever the zone, a DateTime built from a time value holds UTC fields with offset 0, and
// tm_wday 3 is Wednesday.
TEST_P(InEveryZone, FromTimeValueIsUtc) {
  const DateTime date(kMarch5);
  ExpectFields(date, {2008, 2, 5, 14, 3, 9});
  EXPECT_EQ(date.offset, 0);
  EXPECT_EQ(date.fields.tm_wday, 3);
}

TEST(DateTime, DefaultIsInvalid) { EXPECT_FALSE(DateTime().IsValid()); }

// A picture is scanned for the longest matching token, and its text replaces the token. Leftover
// letters start a new token or are copied. For example, "hhh" is hh then h, giving "14" and "14",
// so "1414". A lone Y is not a token. YYYY pads to four digits ("0970"), and YY keeps the last two
// ("00" for 1000).
TEST(DateTimeFormat, Pictures) {
  struct Case {
    std::time_t when;
    const char* picture;
    const char* expected;
  };
  const Case cases[] = {
      {kMarch5, ".YYYYMMDD-hhmmss", ".20080305-140309"},
      {kMarch5, "D MMMM YYYY", "5 March 2008"},
      {kMarch5, "YY/M/D h:m:s", "08/3/5 14:3:9"},
      {kMarch5, "w ww", "Wed Wednesday"},
      {kMarch5, "DD.MM.YY", "05.03.08"},
      // The longest token wins; leftovers start a new token or are copied.
      {kMarch5, "YYY", "08Y"},
      {kMarch5, "MMMMM", "March3"},
      {kMarch5, "hhh mmm sss DDD www", "1414 033 099 055 WednesdayWed"},
      {kMarch5, "at <Y>", "at <Y>"},
      // Replacement text is never read again: "December" keeps its D, "Sunday" its s.
      {1228435200, "MMMM", "December"},  // 2008-12-05
      {1228435200, "MMM", "Dec"},
      {1205020800, "ww", "Sunday"},  // 2008-03-09
      {1205020800, "w", "Sun"},
      {1199145600, "hh:mm:ss h:m:s", "00:00:00 0:0:0"},  // 2008-01-01
      {-30610224000, "YYYY-MM-DD YY", "1000-01-01 00"},
      {-31556908800, "YYYY/YY", "0970/70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    EXPECT_EQ(DateTime::Format(DateTime(c.when), c.picture), c.expected);
  }
}

// ConvertTo(3600) moves the wall clock one hour ahead, so 14:03 prints as 15:03. Format reads the
// stored fields directly, so tm_mon 12 prints as "13" for MM, and an out-of-range month or weekday
// gives an empty name.
TEST(DateTimeFormat, FieldsArePrintedAsStored) {
  DateTime date(kMarch5);
  date.ConvertTo(3600);
  EXPECT_EQ(DateTime::Format(date, "hh:mm"), "15:03");
  date.fields.tm_mon = 12;  // out of the name tables: no name, no crash
  date.fields.tm_wday = -1;
  EXPECT_EQ(DateTime::Format(date, "[MMM][MMMM][w][ww]MM"), "[][][][]13");
}

TEST(DateTimeFormat, StreamManipulator) {
  std::ostringstream out;
  // DatePicture streams the same text Format would give for that picture.
  out << "stamp " << hlb::DatePicture(DateTime(kMarch5), "YYYYMMDD") << ".";
  EXPECT_EQ(out.str(), "stamp 20080305.");
}

TEST(DateTimeFormat, Rfc822) {
  // The day is not zero-padded, and the zone is always written as "+0000 (GMT)" because the fields
  // are UTC.
  EXPECT_EQ(DateTime::FormatRFC822(DateTime(kMarch5)), "Wed, 5 Mar 2008 14:03:09 +0000 (GMT)");
  EXPECT_EQ(DateTime::FormatRFC822(DateTime(1228435200)), "Fri, 5 Dec 2008 00:00:00 +0000 (GMT)");
}

struct ParseCase {
  const char* text;
  Fields utc;
};

// Every parse ends in UTC with offset 0: the zone is subtracted from the wall time. For example,
// "14:03:09 +0530" becomes 08:33:09. A crossing carries into the date, as "00:10 +0100" on 1 Jan
// 2008 becomes 23:10 on 31 Dec 2007. Unknown zone names count as offset 0. A year above 1900 is
// taken as a full year, and any other value as years since 1900.
TEST_P(InEveryZone, ParseRfc822Valid) {
  const ParseCase cases[] = {
      {"Wed, 5 Mar 2008 14:03:09 +0000 (GMT)", {2008, 2, 5, 14, 3, 9}},
      {"5 Mar 2008 14:03:09 +0000 (GMT)", {2008, 2, 5, 14, 3, 9}},
      {"wed, 05 mar 2008 14:03 -0500", {2008, 2, 5, 19, 3, 0}},
      {"WEDNESDAY, 5 MARCH 2008 14:03:09 GMT", {2008, 2, 5, 14, 3, 9}},
      {"Wed,5 Mar 2008 14:03:09 UT", {2008, 2, 5, 14, 3, 9}},
      {"  5   Mar  2008  14:03:09  EST  ", {2008, 2, 5, 19, 3, 9}},
      {"5 Mar 2008 14:03:09 +0530", {2008, 2, 5, 8, 33, 9}},
      {"5 Mar 2008 23:30:00 -0100", {2008, 2, 6, 0, 30, 0}},
      {"1 Jan 2008 00:10 +0100", {2007, 11, 31, 23, 10, 0}},
      {"Sat, 5 Jul 2008 14:03:09 EDT", {2008, 6, 5, 18, 3, 9}},
      {"Sun, 9 Mar 2008 12:00:00 PST", {2008, 2, 9, 20, 0, 0}},
      {"Mon, 5 Mar 2008 14:03:09 GMT", {2008, 2, 5, 14, 3, 9}},  // weekday not checked
      {"5 Mar 99 14:03:09 GMT", {1999, 2, 5, 14, 3, 9}},        // years since 1900
      {"5 Mar 108 14:03:09 GMT", {2008, 2, 5, 14, 3, 9}},
      {"5 Mar 2200 14:03:09 GMT", {2200, 2, 5, 14, 3, 9}},
      {"5 Mar 2008 14:03:09 Unknown", {2008, 2, 5, 14, 3, 9}},
      {"31 Feb 2008 10:00 GMT", {2008, 2, 2, 10, 0, 0}},  // carried over like mktime
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const DateTime date = DateTime::ParseRFC822(c.text);
    ExpectFields(date, c.utc);
    EXPECT_EQ(date.offset, 0);
  }
}

// Year limits follow the rule that a year is at most 300 years after 1900. A value of 1900 or less
// is read as years since 1900, so 1900 means 3800 and 301 means 2201, and both are rejected.
TEST_P(InEveryZone, ParseRfc822Invalid) {
  const char* const cases[] = {
      "",
      "5 Mar 2008 14:03:09",                 // four pieces
      "Wed, 5 Mar 2008 14:03:09",            // weekday needs a sixth piece
      "5 Foo 2008 14:03:09 GMT",             // unknown month
      "5 Sept 2008 14:03:09 GMT",
      "Xyz, 5 Mar 2008 14:03:09 GMT",        // unknown weekday
      "0 Mar 2008 14:03:09 GMT",             // day 0 must then be a weekday name
      "5 Mar 2008 1403 GMT",                 // time without ":"
      "5 Mar 2008 14: GMT",
      "5 Mar 2201 14:03:09 GMT",             // more than 300 years after 1900
      "5 Mar 1900 14:03:09 GMT",             // 1900 is not above 1900: 1900 years after it
      "5 Mar 301 14:03:09 GMT",
      "Wed, Mar 5 2008 14:03:09 GMT",        // day and month swapped
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DateTime::ParseRFC822(text).IsValid());
  }
}

// Formatting to RFC 822 and parsing the text back must keep both the fields and the moment,
// including the weekday.
TEST_P(InEveryZone, FormatThenParseRoundTrips) {
  for (std::time_t when : {kMarch5, kJuly5, std::time_t{1228435200}, std::time_t{946684799}}) {
    const DateTime date(when);
    const DateTime parsed = DateTime::ParseRFC822(DateTime::FormatRFC822(date));
    ASSERT_TRUE(parsed.IsValid());
    EXPECT_EQ(DateTime::Format(parsed, "YYYYMMDDhhmmss w"), DateTime::Format(date, "YYYYMMDDhhmmss w"));
    EXPECT_EQ(parsed.ToTime(), when);
  }
}

// Negative times before 1970 must also convert back exactly.
TEST_P(InEveryZone, ToTimeGivesTheMomentBack) {
  for (std::time_t when : {kMarch5, kJuly5, std::time_t{0}, std::time_t{-86400 * 365}}) {
    EXPECT_EQ(DateTime(when).ToTime(), when);
  }
}

// ConvertTo changes only the wall-clock fields and the offset, never the moment. The -15 hour case
// moves the date back to 4 March, and converting back to 0 must restore the original fields.
TEST_P(InEveryZone, ConvertToKeepsTheMoment) {
  struct Case {
    std::time_t when;
    int offset;
    Fields wall;
  };
  const Case cases[] = {
      {kMarch5, 19800, {2008, 2, 5, 19, 33, 9}},
      {kMarch5, -18000, {2008, 2, 5, 9, 3, 9}},
      {kJuly5, -14400, {2008, 6, 5, 10, 3, 9}},
      {kMarch5, -15 * 3600, {2008, 2, 4, 23, 3, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    DateTime date(c.when);
    date.ConvertTo(c.offset);
    ExpectFields(date, c.wall);
    EXPECT_EQ(date.offset, c.offset);
    EXPECT_EQ(date.ToTime(), c.when);
    date.ConvertTo(0);
    EXPECT_EQ(DateTime::Format(date, "YYYYMMDDhhmmss w"), DateTime::Format(DateTime(c.when), "YYYYMMDDhhmmss w"));
  }
}

// The before and after readings bracket both Now calls, so each ToTime must fall between them.
TEST_P(InEveryZone, NowInUtcAndLocal) {
  const std::time_t before = std::time(nullptr);
  const DateTime utc = DateTime::Now(false);
  const DateTime local = DateTime::Now(true);
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(utc.offset, 0);
  EXPECT_GE(utc.ToTime(), before);
  EXPECT_LE(utc.ToTime(), after);
  EXPECT_GE(local.ToTime(), before);
  EXPECT_LE(local.ToTime(), after);

  // The C library's own idea of the offset is the oracle.
  std::tm fields{};
  ::localtime_r(&after, &fields);
  // The local offset is checked against tm_gmtoff from localtime_r, in seconds east of UTC, so for
  // India it is +19800.
  EXPECT_EQ(local.offset, fields.tm_gmtoff);
  EXPECT_EQ(DateTime::LocalOffset(), fields.tm_gmtoff);
}

// LocalOffset gives seconds east of UTC. West of UTC is negative, so "<-0930>9:30" gives -34200,
// and daylight saving adds an hour, as -18000 becomes -14400.
TEST(DateTimeLocalOffset, FixedZones) {
  // "EST5EDT,0/0,J365/25" keeps daylight saving all year, so the test does not need
  // to run in summer to see it counted.
  const std::pair<const char*, int> cases[] = {{"UTC0", 0},           {"EST5", -18000},
                                               {"IST-5:30", 19800},   {"<-0930>9:30", -34200},
                                               {"EST5EDT,0/0,J365/25", -14400}};
  for (const auto& c : cases) {
    ScopedZone zone(c.first);
    EXPECT_EQ(DateTime::LocalOffset(), c.second) << c.first;
  }
}

// Names match case-insensitively. A numeric zone needs a sign, then hhmm digits: the number is
// clamped at 32767 and split into hours (number / 100) and minutes (number % 100), so "+99999"
// gives 327 hours 67 minutes. Anything unrecognised gives 0.
TEST(DateTimeZoneOffset, Table) {
  const std::pair<const char*, int> cases[] = {
      {"est", -18000}, {"EST", -18000}, {"EDT", -14400}, {"cst", -21600}, {"CDT", -18000}, {"MST", -25200},
      {"mdt", -21600}, {"Pst", -28800}, {"PDT", -25200}, {"+0530", 19800}, {"-0800", -28800}, {"+0000", 0},
      {"-0030", -1800}, {"+1400", 50400}, {"GMT", 0},      {"UT", 0},      {"CET", 0},      {"", 0},
      {"+", 0},        {"-x", 0},       {"0530", 0},      {"+99999", 327 * 3600 + 67 * 60},  // clamps at 32767
  };
  for (const auto& c : cases) EXPECT_EQ(DateTime::ZoneOffset(c.first), c.second) << c.first;
}

// Three-letter abbreviations and full names both match, in any case. Anything else, such as
// "thurs", "sept" or a trailing dot, gives 255.
TEST(DateTimeNames, Lookups) {
  const std::pair<const char*, int> weekdays[] = {{"FRIDAY", 5}, {"fri", 5}, {"Sun", 0}, {"sunday", 0},
                                                  {"Saturday", 6}, {"thurs", 255}, {"", 255}, {"Fri.", 255}};
  for (const auto& c : weekdays) EXPECT_EQ(DateTime::WeekdayFromName(c.first), c.second) << c.first;

  const std::pair<const char*, int> months[] = {{"sept", 255}, {"Sep", 8},  {"DECEMBER", 11}, {"jan", 0},
                                                {"May", 4},     {"march", 2}, {"", 255},       {"13", 255}};
  for (const auto& c : months) EXPECT_EQ(DateTime::MonthFromName(c.first), c.second) << c.first;
}

// Indices 0 to 6 (or 0 to 11 for months) give abbreviations, and the next seven (or twelve) give
// full names. Anything outside these ranges gives an empty string.
TEST(DateTimeNames, Tables) {
  EXPECT_EQ(DateTime::WeekdayName(0), "Sun");
  EXPECT_EQ(DateTime::WeekdayName(6), "Sat");
  EXPECT_EQ(DateTime::WeekdayName(7), "Sunday");
  EXPECT_EQ(DateTime::WeekdayName(13), "Saturday");
  EXPECT_EQ(DateTime::MonthName(0), "Jan");
  EXPECT_EQ(DateTime::MonthName(11), "Dec");
  EXPECT_EQ(DateTime::MonthName(12), "January");
  EXPECT_EQ(DateTime::MonthName(23), "December");
  for (int outside : {-1, 14, 1000}) EXPECT_EQ(DateTime::WeekdayName(outside), "") << outside;
  for (int outside : {-1, 24, 1000}) EXPECT_EQ(DateTime::MonthName(outside), "") << outside;
}

}  // namespace
