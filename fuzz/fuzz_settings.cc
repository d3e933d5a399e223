// Feeds arbitrary bytes to the settings parser as a settings file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "gateway/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Carries the process id, so parallel fuzzing processes keep separate files.
  static const std::string path = "/tmp/fuzz-settings-" + std::to_string(::getpid());
  static std::ostringstream sink;
  // Runs once: parser messages on both streams go to the sink, not the fuzzer's output.
  static bool redirected = (std::cout.rdbuf(sink.rdbuf()), std::cerr.rdbuf(sink.rdbuf()), true);
  (void)redirected;
  {
    // The block closes, and so flushes, the file before load reads it.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  gateway::Settings settings;
  settings.load(path);
  for (const gateway::GroupEntry& entry : settings.groups) {
    if (entry.name.empty() || entry.recipient.empty()) __builtin_trap();
  }
  // Emptied on each run, so the sink does not accumulate output across inputs.
  sink.str("");
  return 0;
}
