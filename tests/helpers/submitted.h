// What the gateway left in a base directory's "Submitted": the file names, sorted.
// Any thread.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Names of the files in `base`/Submitted (without "." and ".."), sorted; empty when the
// directory is missing.
std::vector<std::string> submitted_files(const std::string& base);

// True when `name` is a finished message file (".sub"), not one still being written.
bool is_submission(const std::string& name);

}  // namespace testing_support
