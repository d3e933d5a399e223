#include "helpers/inn2.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers/temp_dir.h"

namespace testing_support {

namespace {

const char* const kFixtureScript = TARNWICK_SOURCE_DIR "/scripts/inn2-fixture.py";

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The integer after "key": in the script's JSON output; 0 when absent.
int json_int(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return std::atoi(json.c_str() + at + key.size() + 3);
}

// The integers of the list after "key": in the script's JSON output.
std::vector<int> json_int_list(const std::string& json, const std::string& key) {
  std::vector<int> numbers;
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return numbers;
  const std::size_t open = json.find('[', at);
  const std::size_t close = json.find(']', at);
  if (open == std::string::npos || close == std::string::npos || close < open) return numbers;
  std::istringstream items(json.substr(open + 1, close - open - 1));
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item.find_first_of("0123456789") != std::string::npos) numbers.push_back(std::atoi(item.c_str()));
  }
  return numbers;
}

std::vector<std::string> directory_entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool inn2_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// ---------------------------------------------------------------------------------------------

Inn2Server::Inn2Server(std::string dir) : dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), 0755);
  std::string out;
  if (!run("start", {}, &out)) return;
  feedPort_ = json_int(out, "feed_port");
  noPostingPort_ = json_int(out, "noposting_port");
  readerPort_ = json_int(out, "reader_port");
  if (readerPort_ <= 0) error_ = "start printed no reader port: " + out;
}

Inn2Server::~Inn2Server() {
  std::string out;
  run("stop", {}, &out);
}

bool Inn2Server::run(const std::string& command, const std::vector<std::string>& args, std::string* out) {
  const std::string errors = dir_ + "/fixture-stderr.txt";
  // The system's interpreter where there is one: version-manager shims cost a second per call.
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::string line = std::string(python) + " " + shell_quote(kFixtureScript) + " " + command + " --dir " + shell_quote(dir_);
  for (const std::string& arg : args) line += " " + shell_quote(arg);
  line += " 2>" + shell_quote(errors);
  out->clear();
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) {
    error_ = "cannot run " + line;
    return false;
  }
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, got);
  const int status = ::pclose(pipe);
  if (status != 0) {
    error_ = command + " failed: " + read_file(errors);
    return false;
  }
  return true;
}

bool Inn2Server::scenario() {
  std::string out;
  return run("scenario", {}, &out);
}

bool Inn2Server::newgroup(const std::string& name) {
  std::string out;
  return run("newgroup", {name}, &out);
}

std::vector<int> Inn2Server::post(const std::string& group, const std::string& body, const std::string& subject) {
  const std::string bodyFile = dir_ + "/body-" + std::to_string(++scratch_) + ".txt";
  write_file(bodyFile, body);
  std::string out;
  if (!run("post", {"--group", group, "--subject", subject, "--body-file", bodyFile}, &out)) return {};
  ::unlink(bodyFile.c_str());
  return json_int_list(out, "numbers");
}

std::vector<int> Inn2Server::post_many(const std::string& group, int count, int size) {
  std::string out;
  if (!run("post", {"--group", group, "--count", std::to_string(count), "--size", std::to_string(size)}, &out)) {
    return {};
  }
  return json_int_list(out, "numbers");
}

bool Inn2Server::cancel(const std::string& group, int number) {
  std::string out;
  return run("cancel", {"--group", group, "--number", std::to_string(number)}, &out);
}

bool Inn2Server::auth_group(const std::string& name, const std::string& user, const std::string& password) {
  std::string out;
  return run("auth-group", {name, "--user", user, "--password", password}, &out);
}

std::optional<std::string> Inn2Server::article(const std::string& group, int number) {
  std::string out;
  if (!run("article", {"--group", group, "--number", std::to_string(number)}, &out)) return std::nullopt;
  return out;
}

std::map<int, std::string> Inn2Server::articles(const std::string& group) {
  std::map<int, std::string> found;
  const std::string outDir = dir_ + "/articles-" + std::to_string(++scratch_);
  std::string out;
  if (!run("article", {"--group", group, "--all", "--out", outDir}, &out)) return found;
  for (const std::string& name : directory_entries(outDir)) {
    found[std::atoi(name.c_str())] = read_file(outDir + "/" + name);
    ::unlink((outDir + "/" + name).c_str());
  }
  ::rmdir(outDir.c_str());
  return found;
}

// ---------------------------------------------------------------------------------------------

const char* const kPassEndGroup = "tarnwick.test.pass-end";

std::string pass_end_message() { return std::string("* ERROR: Invalid newsgroup (") + kPassEndGroup + ")"; }

std::string expected_submission(const std::string& recipient, const std::string& article) {
  return "Return-Path:<>\nEnvelope-To: <" + recipient + ">\n" + article;
}

GatewayInstall::GatewayInstall(const std::string& root) : programDir_(root + "/program"), baseDir_(root + "/base") {
  ::mkdir(root.c_str(), 0755);
  ::mkdir(programDir_.c_str(), 0755);
  ::mkdir(baseDir_.c_str(), 0755);
  installed_ = !install_binary(programDir_).empty();
}

void GatewayInstall::write_settings(const GatewaySettings& settings) const {
  std::string text = "GENERAL\n  SERVER: 127.0.0.1\n  PORT: " + std::to_string(settings.port) + "\n";
  if (!settings.user.empty()) text += "  AUTHUSER: " + settings.user + "\n";
  if (!settings.password.empty()) text += "  AUTHPASS: " + settings.password + "\n";
  text += "  INTERVAL: " + std::to_string(settings.interval_minutes) + "\nGROUPS\n";
  for (const GatewayGroup& group : settings.groups) text += "  " + group.name + ": " + group.recipient + "\n";
  write_file(programDir_ + "/tarnwick.settings", text);
}

std::optional<std::string> GatewayInstall::group_state(const std::string& group) const {
  const std::string path = programDir_ + "/groups/" + group + ".dat";
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return read_file(path);
}

std::vector<Submission> GatewayInstall::submissions() const {
  std::vector<Submission> found;
  const std::string directory = baseDir_ + "/Submitted";
  for (const std::string& name : directory_entries(directory)) {
    if (!ends_with(name, ".sub")) continue;
    Submission submission;
    submission.name = name;
    const std::string prefix = "newsmessage-";
    submission.number = name.compare(0, prefix.size(), prefix) == 0 ? std::atoi(name.c_str() + prefix.size()) : -1;
    submission.content = read_file(directory + "/" + name);
    const std::string envelope = "\nEnvelope-To: <";
    const std::size_t at = submission.content.find(envelope);
    if (at != std::string::npos) {
      const std::size_t from = at + envelope.size();
      const std::size_t to = submission.content.find(">\n", from);
      if (to != std::string::npos) submission.recipient = submission.content.substr(from, to - from);
    }
    found.push_back(std::move(submission));
  }
  return found;
}

std::vector<std::string> GatewayInstall::other_files() const {
  std::vector<std::string> names;
  for (const std::string& name : directory_entries(baseDir_ + "/Submitted")) {
    if (!ends_with(name, ".sub")) names.push_back(name);
  }
  return names;
}

// ---------------------------------------------------------------------------------------------

GatewayRun::GatewayRun(const GatewayInstall& install)
    : child_(install.binary(), install.binary(), install.base_dir(), true) {}

namespace {
std::chrono::milliseconds to_milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}
}  // namespace

bool GatewayRun::wait_for_output(const std::string& text, double seconds) {
  return child_.wait_for_output(text, to_milliseconds(seconds));
}

int GatewayRun::finish(double seconds) {
  child_.close_stdin();
  const int status = child_.wait_exit(to_milliseconds(seconds));
  if (status == -1) child_.kill_now();
  return status;
}

}  // namespace testing_support
