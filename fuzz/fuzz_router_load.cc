// Arbitrary bytes as the mail server's router table: loading never crashes, every
// entry it keeps is well formed, and routing through the table always ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cgp/server/router.h"
#include "cgp/server/server_data.h"

namespace {

void write_bytes(const std::string& path, const char* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

std::string make_base() {
  char pattern[] = "/tmp/fuzz-router-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::string base = pattern;
  if (::mkdir((base + "/Settings").c_str(), 0755) != 0) std::abort();
  const std::string settings = "{ DomainName = main.example; }";
  write_bytes(base + "/Settings/Main.settings", settings.data(), settings.size());
  const std::string router = "{ GlobalAliases = { abuse = postmaster; }; }";
  write_bytes(base + "/Settings/Router.settings", router.data(), router.size());
  return base;
}

void check_element(const cgp::RouterElement& e) {
  // The pattern is lower-cased and a wildcard's "*" is gone from both parts.
  if (e.pattern.find('*') != std::string::npos) std::abort();
  for (char c : e.pattern) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (!e.wildcard && !e.suffix.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string base = [] {
    // Syntax-error and loop lines would flood the fuzzer's output.
    std::cout.setstate(std::ios::badbit);
    return make_base();
  }();
  static cgp::ServerData serverData(base);
  write_bytes(base + "/Settings/Router.data", reinterpret_cast<const char*>(data), size);
  // A fresh router loads whatever the file's time stamp says.
  cgp::Router router(serverData);
  if (!router.Load()) std::abort();
  const cgp::RouterTable table = router.Table();
  if (!table.loaded) std::abort();
  for (const auto& e : table.addressEntries) {
    check_element(e.left);
    check_element(e.right);
  }
  for (const auto& e : table.domainEntries) {
    check_element(e.left);
    check_element(e.right);
    if (e.left.bracketed) std::abort();
  }
  // Route the table's own left sides and a few others: every route ends.
  std::size_t routed = 0;
  for (const auto& e : table.addressEntries) {
    if (++routed > 16) break;
    const cgp::RouteExplanation r = router.Explain(cgp::Address::parse(e.left.pattern + "x" + e.left.suffix));
    if (r.steps.size() > 20) std::abort();
  }
  for (const char* text : {"abuse@main.example", "a@b", "", "x@[1.2.3.4]", "*@*"}) {
    const cgp::RouteExplanation r = router.Explain(cgp::Address::parse(text));
    if (r.steps.size() > 20) std::abort();
  }
  return 0;
}
