// Threads sharing one ServerData and one Router: loading and routing on some threads
// while another refreshes the tables, with the router table rewritten between rounds.
// Meant for the thread-sanitizer build, where any unguarded table access shows.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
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
  ASSERT_TRUE(router.Load());
  testing_support::CaptureOutput output;  // the loop message of ping@ goes here

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex whatLock;
  std::vector<std::string> what;  // which check failed, for the report
  auto failed = [&](const std::string& check) {
    ++failures;
    std::lock_guard<std::mutex> hold(whatLock);
    what.push_back(check);
  };
  std::atomic<int> rounds{0};
  // Refreshes go on until the loading thread has had its rounds among them.
  std::thread refresher([&] {
    for (int i = 0; i < 10 || rounds.load() < 20; ++i) data.RefreshLocalDomains(true);
    stop = true;
  });
  // A second router user: routes with their own depth while the first reloads.
  std::thread second([&] {
    while (!stop.load()) {
      const Address abuse = router.Route(Address("abuse", "example.com"));
      if (abuse != Address("bob", "example.com")) failed("abuse -> " + abuse.text());
      if (router.Route(Address("ping", "example.com")) != Address("ping", "example.com")) failed("ping");
      const std::string real = data.RealAddress(Address("Bobby", "ex.example.com"));
      if (real != "bob@example.com") failed("Bobby -> " + real);
      const std::string path = data.MailboxPath(Address("ann", "sales.example.com"), "");
      if (path != "Domains/Sales.Example.com/ann.macnt/INBOX.mbox") failed("mailbox " + path);
      const long count = data.CountAllAccounts(false, false, false);
      if (count != 7) failed("count " + std::to_string(count));
    }
  });
  std::string comment;
  while (!stop.load()) {
    router.Load();
    const Address postmaster = router.Route(Address("postmaster", "example.com"));
    if (postmaster != Address("bob", "example.com")) failed("postmaster -> " + postmaster.text());
    const Address literal = router.Route(Address("u", "[192.0.2.11]"));
    if (literal != Address("u", "sales.example.com")) failed("literal -> " + literal.text());
    if (!data.IsListAddress(Address("team-on", "example.com"))) failed("team-on");
    // A new size each round, so every round reloads.
    comment += ";";
    fixture.shell("printf '\\n%s\\n' '" + comment + "' >> Settings/Router.data");
    ++rounds;
  }
  refresher.join();
  second.join();
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(what);
  EXPECT_GE(rounds.load(), 20);
  EXPECT_EQ(router.Route(Address("last", "example.com")), Address("final", "example.net"));
}

}  // namespace
