// Threads sharing one ServerData and one Router: loading and routing on some threads
// while another refreshes the tables, with the router table rewritten between rounds.
// Meant for the thread-sanitizer build, where any unguarded table access shows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cgp/server/router.h"
#include "cgp/server/server_data.h"
#include "server/fixture.h"

namespace {

using cgp::Address;
using server_testing::Fixture;

TEST(ServerConcurrency, RoutingAndLookupsWhileRefreshing) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  cgp::ServerData data(fixture.base());
  cgp::Router router(data);
  data.RefreshLocalDomains(true);
  testing_support::CaptureOutput output;  // the loop message of ping@ goes here

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread refresher([&] {
    for (int i = 0; i < 40; ++i) data.RefreshLocalDomains(true);
    stop = true;
  });
  // A second router user: routes with their own depth while the first reloads.
  std::thread second([&] {
    while (!stop.load()) {
      if (router.Route(Address("abuse", "example.com")) != Address("bob", "example.com")) ++failures;
      if (router.Route(Address("ping", "example.com")) != Address("ping", "example.com")) ++failures;
      if (data.RealAddress(Address("Bobby", "ex.example.com")) != "bob@example.com") ++failures;
      if (data.MailboxPath(Address("ann", "sales.example.com"), "") != "Domains/Sales.Example.com/ann.macnt/INBOX.mbox") {
        ++failures;
      }
      if (data.CountAllAccounts(false, false, false) != 7) ++failures;
    }
  });
  int rounds = 0;
  std::string comment;
  while (!stop.load()) {
    router.Load();
    if (router.Route(Address("postmaster", "example.com")) != Address("bob", "example.com")) ++failures;
    if (router.Route(Address("u", "[192.0.2.11]")) != Address("u", "sales.example.com")) ++failures;
    if (!data.IsListAddress(Address("team-on", "example.com"))) ++failures;
    // A new size each round, so every round reloads.
    comment += ";";
    fixture.shell("printf '\\n%s\\n' '" + comment + "' >> Settings/Router.data");
    ++rounds;
  }
  refresher.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(router.Route(Address("last", "example.com")), Address("final", "example.net"));
}

}  // namespace
