/*
 * Writes whole lines and flushes standard output, each under the console lock.
 */
#include "gateway/output.h"

#include <iostream>

#include "support/threads.h"

namespace gateway {

void print_line(const std::string& line) { hlb::lock_console() << line << hlb::unlock_console; }

void flush_output() {
  hlb::ScopedLock hold(hlb::console_lock(), true);
  std::cout.flush();
}

}  // namespace gateway
