/*
 * Holds the single Inn2Server of a test binary in a file-scope pointer. SetUp creates it, with
 * kScenarioAccount and the data set when asked. TearDown deletes it. server() returns it between
 * the two and aborts outside that window.
 */
#include "helpers/inn2_environment.h"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

namespace {
Inn2Server* g_server = nullptr;
}  // namespace

void Inn2Environment::SetUp() {
  g_server = new Inn2Server(scenario_ ? std::vector<Inn2Account>{kScenarioAccount} : std::vector<Inn2Account>{});
  // A server that never started keeps its own error(); give_up replaces it only when the data set
  // fails.
  if (scenario_ && g_server->running() && !g_server->scenario()) {
    g_server->give_up("the standard data set could not be made: " + g_server->error());
  }
}

void Inn2Environment::TearDown() {
  delete g_server;
  g_server = nullptr;
}

Inn2Server& Inn2Environment::server() {
  if (g_server == nullptr) {
    std::fprintf(stderr, "Inn2Environment::server() before the environment was set up\n");
    std::abort();
  }
  return *g_server;
}

}  // namespace testing_support
