// The program directory: where the executable lives, ending in "/", or "./" when the
// program was started without a directory. The settings file and the group state
// directory are found there. Set once at start-up by the main thread, read afterwards.
#pragma once

#include "support/string.h"

namespace gateway {

const hlb::string& program_directory();
void set_program_directory(const hlb::string& directory);

}  // namespace gateway
