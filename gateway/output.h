// The gateway's progress and error lines on standard output.
//
// Standard output also carries the filter protocol's answers, written by the filter
// thread, so every line goes out whole under the console lock and is flushed at once.
// Safe on any thread.
#pragma once

#include <string>

namespace gateway {

// Writes `line` followed by a line end as one unit on standard output.
void print_line(const std::string& line);

// Flushes standard output under the console lock.
void flush_output();

}  // namespace gateway
