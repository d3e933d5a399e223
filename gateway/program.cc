/*
 * Keeps the program directory in a function-local static, so it exists before any caller reads it.
 */
#include "gateway/program.h"

namespace gateway {

namespace {
hlb::string& directory_storage() {
  static hlb::string directory;
  return directory;
}
}  // namespace

const hlb::string& program_directory() { return directory_storage(); }
void set_program_directory(const hlb::string& directory) { directory_storage() = directory; }

}  // namespace gateway
