// The gateway's process: the mail server starts it as a content-filter helper.
//
// Two activities run side by side: the filter thread answers the mail server's filter
// protocol on standard input and output with a filter that accepts every message, and
// the main thread polls the news server every INTERVAL minutes. QUIT on the filter
// protocol stops fetching; the end of standard input ends the process with status 0.
#include <climits>
#include <cstdint>
#include <iostream>

#include "cgp/filter/dummy_filter.h"
#include "gateway/fetch.h"
#include "gateway/output.h"
#include "gateway/program.h"
#include "gateway/settings.h"
#include "support/files.h"
#include "support/lockfile.h"
#include "support/sockets.h"
#include "support/threads.h"

namespace {

// Exit status when the filter thread cannot be started (EX_OSERR: a thread could not be made).
constexpr int kNoFilterThread = 71;

void* filterThreadMain(void*) {
  {
    CGDummyFilter filter(false);
    filter.Run();
  }
  stopFetching = true;
  stopProgram = true;
  return nullptr;
}

void run_main_loop() {
  std::int32_t countdown = 0;
  if (stopProgram) return;
  for (;;) {
    if (countdown == 0) {
      if (!stopFetching) gateway::fetchNews();
      countdown = gateway::Settings::instance().interval;
      gateway::flush_output();
    }
    if (countdown != INT32_MIN) --countdown;
    hlb::sleep_seconds(1);
    if (stopProgram) return;
  }
}

}  // namespace

int main(int, char** argv) {
  hlb::socket_startup();
  hlb::Thread filterThread(filterThreadMain, nullptr);
  if (!filterThread.running()) {
    // Without it nobody answers the server or notices the end of standard input: polling on
    // would leave a helper that never answers and never ends.
    gateway::print_line("* ERROR: Unable to start the filter thread");
    return kNoFilterThread;
  }

  gateway::set_program_directory(hlb::path_directory(argv[0] != nullptr ? argv[0] : ""));
  gateway::print_line("* Tarnwick v1.0a running");
  gateway::Settings::instance().load(gateway::program_directory() + "tarnwick.settings");

  run_main_loop();

  // The filter thread raised stopProgram on its way out; waiting for it costs nothing
  // and lets the process end with no thread still touching what exit destroys.
  filterThread.join();
  hlb::socket_cleanup();
  return 0;
}
