// The CLI's value reader on arbitrary bytes: it must end with a value or a
// CLIException, never crash, hang or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cgp/cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const hlb::string text(reinterpret_cast<const char*>(data), size);
  try {
    cgp::DataSet value = cgp::ParseCLIData(text);
    if (!value) __builtin_trap();
  } catch (const cgp::CLIException& e) {
    if (e.code != 3) __builtin_trap();
  }
  return 0;
}
