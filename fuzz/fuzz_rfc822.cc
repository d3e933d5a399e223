// Feeds arbitrary text to the RFC 822 date parser. Every date it accepts in the
// range it can also read back (1901-2200) must survive formatting and parsing again
// unchanged. Runs in UTC so that the check does not depend on the machine's zone.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/datetime.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const hlb::string text(reinterpret_cast<const char*>(data), size);
  const hlb::DateTime date = hlb::DateTime::ParseRFC822(text);
  if (!date.IsValid()) return 0;

  const hlb::string formatted = hlb::DateTime::FormatRFC822(date);
  const hlb::DateTime again = hlb::DateTime::ParseRFC822(formatted);
  const long long year = static_cast<long long>(date.fields.tm_year) + 1900;
  // Years up to 1900 read back as years since 1900; mktime's -1 is its failure value.
  if (year <= 1900 || year > 2200 || date.ToTime() == static_cast<std::time_t>(-1)) return 0;
  if (!again.IsValid()) std::abort();
  const char* picture = "YYYY MM DD hh mm ss w";
  if (hlb::DateTime::Format(again, picture) != hlb::DateTime::Format(date, picture)) std::abort();
  if (again.ToTime() != date.ToTime()) std::abort();
  return 0;
}
