/*
 * Keeps the server's picture of its local domains and what hangs off them: domain aliases, account
 * aliases, the domains that own IP addresses, and the names of groups, forwarders and mailing
 * lists. RefreshLocalDomains is the one writer. It asks the administration port (CLI) about
 * directory-based domains outside lock_, then rebuilds every table under lock_ from the Settings,
 * Domains, DirectoryDomains and Directory files under the base directory, and ends in
 * rebuild_lookups. The lookups that follow (RealDomainName, RealAccountName, IsListAddress,
 * ResolveAddressLiteral, Snapshot) read those tables under the same lock. Mailbox paths and
 * account counts come from walks of the account directories. Counts are cached for a day against
 * their arguments, and the cluster probe is cached once it has an answer.
 */
#include "cgp/server/server_data.h"

#include <sys/stat.h>

#include <algorithm>

#include "cgp/cli/cli.h"
#include "support/files.h"

namespace cgp {

// Gates trace(): when false, none of the "* " lines are printed.
std::atomic<bool> serverDataTrace{false};
// When false, DirectoryDomains is neither listed nor asked about, so only the main domain and
// ordinary domains become local.
std::atomic<bool> directoryDomainsEnabled{true};
// Gates reading Directory/Main.data and Directory/Main.updates for account aliases during a data
// refresh.
std::atomic<bool> directoryFileReading{true};
// When false, no CLI session is opened, either for directory-based domains or for the cluster
// probe.
std::atomic<bool> cliForDirectoryDomains{true};

namespace {

// Entry endings that mark an account inside a domain directory; account_stem strips them and
// count_in counts them.
const char* const kAccountEndings[] = {".macnt", ".mbox", ".mdir"};
// add_list stores each of these suffixes after a list's name, so a list "news" also makes
// "news-on", "news-digest" and the rest list addresses.
const char* const kListServices[] = {"-on",     "-off",    "-subscribe", "-unsubscribe", "-feed",    "-digest",
                                     "-index",  "-null",   "-confirm",   "-admin",       "-request", "-report"};
// One day in seconds: how long count_cached keeps a count once it has been computed.
const std::time_t kCountLife = 86400;
// Seconds after a failed cluster probe during which IsClusterMember answers false without opening
// a session.
const std::time_t kProbeRetry = 20;

bool ends_with(const hlb::string& text, const char* ending) {
  // Byte-wise comparison of the tail; a text shorter than the ending is never a match.
  const std::size_t n = std::char_traits<char>::length(ending);
  return text.size() >= n && text.compare(text.size() - n, n, ending) == 0;
}

// The account name an entry stores, or "" when the entry is no account.
hlb::string account_stem(const hlb::string& entry) {
  // The first ending that matches wins, so "bob.macnt" gives "bob" while "bob.sub" and "bob" give
  // "".
  for (const char* ending : kAccountEndings) {
    if (ends_with(entry, ending)) return entry.substr(0, entry.size() - std::char_traits<char>::length(ending));
  }
  return hlb::string();
}

// A domain or account name that would leave its directory or be cut short at the
// system call.
bool unusable_name(const hlb::string& name) {
  // An embedded NUL is rejected as well, because the C string handed to stat would stop there and
  // name a different file.
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
         name.find('\0') != std::string::npos;
}

// The names an array holds (a lone String is one name), lower-cased.
std::vector<hlb::string> names_of(const DataSet& value) {
  std::vector<hlb::string> names;
  // A null value, an empty String and any element that is not a non-empty String add nothing. A
  // Dictionary gives no names here, because CollectNames reads dictionaries.
  if (!value) return names;
  if (value->kind == String) {
    if (!value->text.empty()) names.push_back(lowered(value->text));
  } else if (value->kind == Array) {
    for (const DataSet& element : value->elements) {
      if (element && element->kind == String && !element->text.empty()) names.push_back(lowered(element->text));
    }
  }
  return names;
}

// Null values and kinds other than String, Data, Array and Dictionary count as empty, and
// CollectNames drops names whose value is empty.
bool is_empty_value(const DataSet& value) {
  if (!value) return true;
  switch (value->kind) {
    case String:
    case Data:
      return value->text.empty();
    case Array:
      return value->elements.empty();
    case Dictionary:
      return value->entries.empty();
    default:
      return true;
  }
}

// Sorting makes every "first one wins" rule depend only on the names, whatever order the
// dictionary holds them in.
std::vector<hlb::string> sorted_keys(const DataSet& dictionary) {
  std::vector<hlb::string> keys;
  for (const auto& entry : dictionary->entries) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The text after `marker` in `field` without its first and last character; false
// when there is no such text.
bool quoted_after(const hlb::string& field, std::size_t at, std::size_t markerLength, hlb::string& out) {
  const std::size_t start = at + markerLength;
  if (field.size() < start + 2) return false;
  // Worked example: for the field x:101="al", the marker sits at 1 and start is 6, so substr(7, 2)
  // gives "al" without its quotes. A field with fewer than two characters after the marker gives
  // false.
  out = field.substr(start + 1, field.size() - start - 2);
  return true;
}

}  // namespace

// Works on a copy, so the caller's text keeps its case.
hlb::string lowered(const hlb::string& text) {
  hlb::string copy(text);
  copy.to_lower();
  return copy;
}

Address Address::parse(const hlb::string& text) {
  // Splits at the first "@" only: "a@b@c" gives local "a" and domain "b@c". Text with no "@" is
  // all local part, with an empty domain.
  const std::size_t at = text.find('@');
  if (at == std::string::npos) return Address(text, hlb::string());
  return Address(text.substr(0, at), text.substr(at + 1));
}

// What the administration port answered, collected without lock_ and applied later under it. Each
// *Ok flag is set only after its command succeeded, so a refused command leaves that part of the
// stored data as it was.
struct ServerData::DirectoryAnswers {
  struct Domain {
    hlb::string name;
    bool aliasesOk = false, settingsOk = false, forwardersOk = false, groupsOk = false, listsOk = false;
    std::vector<hlb::string> aliases;
    DataSet settings;
    std::set<hlb::string> forwarders, groups;
    std::vector<hlb::string> lists;
    std::vector<std::string> failures;
  };
  bool asked = false;        // there were directory-based domains to ask about
  bool unavailable = false;  // no session could be used
  std::string failure;
  std::vector<Domain> domains;
};

// The default clock is wall time; SetClock swaps it, and count expiry and probe retry timing
// follow the swap.
ServerData::ServerData(const hlb::string& base) : base_(base), clock_([] { return std::time(nullptr); }) {}

ServerData& ServerData::global() {
  // Never destroyed: threads that outlive main may still look things up.
  static ServerData* const instance = new ServerData;
  return *instance;
}

void ServerData::SetClock(std::function<std::time_t()> clock) {
  // Taken under lock_ because count_cached and IsClusterMember call clock_ while holding it.
  hlb::ScopedLock hold(lock_);
  clock_ = std::move(clock);
}

hlb::string ServerData::at(const hlb::string& relative) const {
  // An empty base or an absolute path leaves the path as given. Otherwise base "/srv" and
  // "Settings/Router.data" give "/srv/Settings/Router.data".
  if (base_.empty() || (!relative.empty() && relative[0] == '/')) return relative;
  return base_ + "/" + relative;
}

bool ServerData::stat_key(const hlb::string& relative, FileKey& key) const {
  struct stat st;
  // When stat fails, false comes back and `key` is left unchanged; read_domain_files uses that as
  // "the file is gone".
  if (::stat(at(relative).c_str(), &st) != 0) return false;
  key.seconds = static_cast<long long>(st.st_mtim.tv_sec);
  key.nanoseconds = st.st_mtim.tv_nsec;
  key.size = static_cast<long long>(st.st_size);
  return true;
}

// Names of a directory in ascending byte order, so every walk and every tie comes out
// the same whatever order the file system lists them in.
std::vector<hlb::string> ServerData::listing(const hlb::string& relative) const {
  std::vector<hlb::string> names;
  std::unique_ptr<hlb::DirIterator> cursor = hlb::DirIterator::open(at(relative));
  while (cursor->step()) names.push_back(cursor->name());
  std::sort(names.begin(), names.end());
  return names;
}

void ServerData::trace(const std::string& line) const {
  // The console lock keeps a whole trace line together when several threads print at once.
  if (serverDataTrace.load()) hlb::lock_console() << line << hlb::unlock_console;
}

hlb::string ServerData::main_domain_locked() {
  // The flag is set before loading, so a missing or malformed Main.settings yields "" once and is
  // not read again. Callers must hold lock_.
  if (!mainRead_) {
    mainRead_ = true;
    DataSet settings = DataSet::load(at("Settings/Main.settings"));
    if (settings->kind == Dictionary) {
      auto found = settings->entries.find("DomainName");
      if (found != settings->entries.end() && found->second && found->second->kind == String) {
        main_ = lowered(found->second->text);
      }
    }
  }
  return main_;
}

hlb::string ServerData::MainDomainName() {
  hlb::ScopedLock hold(lock_);
  return main_domain_locked();
}

// On a data refresh, the directory-based domains are found and asked about first. The lock is then
// held once while the domain list, the file data, the CLI answers and the Directory scan are
// applied in that order, ending with rebuild_lookups.
void ServerData::RefreshLocalDomains(bool loadDomainData) {
  // The administration port is asked first, outside the lock: the names of the
  // directory-based domains come from a listing that changes nothing.
  DirectoryAnswers answers;
  if (loadDomainData && directoryDomainsEnabled.load()) {
    // A name the main domain or an ordinary domain already holds is not directory-based.
    std::set<hlb::string> ordinary;
    // MainDomainName takes and releases lock_ itself, before this method holds the lock.
    ordinary.insert(MainDomainName());
    for (const hlb::string& entry : listing("Domains")) {
      if (hlb::is_directory(at("Domains/" + entry))) ordinary.insert(lowered(entry));
    }
    std::set<hlb::string> names;
    for (const hlb::string& entry : listing("DirectoryDomains")) {
      const hlb::string name = lowered(entry);
      if (ordinary.count(name) == 0 && hlb::is_directory(at("DirectoryDomains/" + entry))) names.insert(name);
    }
    answers = ask_directory_domains(names);
  }

  hlb::ScopedLock hold(lock_);
  // The domain list is rebuilt from scratch on every refresh, so a removed directory stops being
  // local.
  local_.clear();
  directories_.clear();
  directoryBased_.clear();
  const hlb::string main = main_domain_locked();
  if (!main.empty()) {
    local_.insert(main);
    // The main domain's accounts live under Accounts, not under Domains.
    directories_[main] = "Accounts";
    trace("* Found local domain " + main + " at Accounts");
  }
  for (const hlb::string& entry : listing("Domains")) {
    const hlb::string directory = "Domains/" + entry;
    if (!hlb::is_directory(at(directory))) continue;
    const hlb::string name = lowered(entry);
    if (!local_.insert(name).second) continue;  // an earlier spelling already holds it
    directories_[name] = directory;
    trace("* Found local domain " + name + " at " + directory);
  }
  if (directoryDomainsEnabled.load()) {
    for (const hlb::string& entry : listing("DirectoryDomains")) {
      const hlb::string directory = "DirectoryDomains/" + entry;
      if (!hlb::is_directory(at(directory))) continue;
      const hlb::string name = lowered(entry);
      // A name already held by the main or an ordinary domain is skipped here, so the ordinary
      // domain keeps it.
      if (!local_.insert(name).second) continue;
      directoryBased_.insert(name);
      directories_[name] = directory;
      trace("* Found directory-based domain " + name + " at " + directory);
    }
  }
  // What belonged to domains that are no longer local goes with them.
  auto drop_gone = [this](auto& table) {
    // Erases every key that is no longer a local domain, whatever the table maps it to.
    for (auto it = table.begin(); it != table.end();) {
      it = local_.count(it->first) != 0 ? std::next(it) : table.erase(it);
    }
  };
  drop_gone(aliasSets_);
  drop_gone(aliasTimes_);
  drop_gone(fileAccountAliases_);
  drop_gone(accountAliasTimes_);
  if (!loadDomainData) {
    // The rest is read again only with the domains' data; until then what the domains
    // still here own stays, or every address literal would fall to the all-IP domain.
    for (auto it = ipOwners_.begin(); it != ipOwners_.end();) {
      // ipOwners_ maps an IP to its domain, so it is filtered by value rather than by key.
      it = local_.count(it->second) != 0 ? std::next(it) : ipOwners_.erase(it);
    }
    drop_gone(groups_);
    drop_gone(forwarders_);
    drop_gone(lists_);
    // The counts keep their one-day life: only a data refresh starts them again.
    const CountCache all = allCount_, filter = filterCount_;
    rebuild_lookups();
    allCount_ = all;
    filterCount_ = filter;
    return;
  }

  // From now on ResolveAddressLiteral and Snapshot report allIP_ instead of the main domain.
  refreshed_ = true;
  // The main domain is the all-IP domain unless one claims IPMode "All Available". Ordinary
  // domains are visited in ascending order and before any directory-based answer, so the first
  // such domain keeps the claim.
  allIP_ = main;
  bool allIPClaimed = false;
  groups_.clear();
  forwarders_.clear();
  lists_.clear();
  // Rebuilt below; enter_ips uses emplace, so an IP two domains list goes to the one visited
  // first.
  ipOwners_.clear();
  directoryAccountAliases_.clear();

  for (const hlb::string& domain : local_) {
    // Directory-based domains have no files of their own here; their data comes only from the CLI
    // answers.
    if (directoryBased_.count(domain) != 0) continue;
    const hlb::string& directory = directories_[domain];
    read_domain_files(domain, directory);
    trace("* Checking valid IPs for domain " + domain);
    DataSet settings = DataSet::load(at(directory + "/Settings/domain.settings"));
    enter_ips(domain, settings);
    if (!allIPClaimed && settings->kind == Dictionary) {
      auto mode = settings->entries.find("IPMode");
      if (mode != settings->entries.end() && mode->second && mode->second->text == "All Available") {
        allIP_ = domain;
        allIPClaimed = true;
      }
    }
    // These sets were cleared above. A missing or unreadable file leaves them empty, because
    // CollectNames ignores a Null value.
    CollectNamesFromFile(directory + "/Settings/forwarders.data", forwarders_[domain]);
    CollectNamesFromFile(directory + "/Settings/groups.data", groups_[domain]);
    read_lists(domain, directory);
  }

  if (directoryDomainsEnabled.load()) {
    if (answers.unavailable) {
      trace("* CLI is not available, unable to get information about directory-based domains");
      if (!answers.failure.empty()) trace("* CLI module reported: " + answers.failure);
    }
    for (const DirectoryAnswers::Domain& answer : answers.domains) {
      // The tree may have changed since the port was asked: only what is still a
      // directory-based domain takes the answers, never an ordinary domain of that name.
      if (directoryBased_.count(answer.name) == 0) continue;
      for (const std::string& failure : answer.failures) trace("* CLI module reported: " + failure);
      // A domain whose alias command failed keeps the aliases from the last refresh that got an
      // answer.
      if (answer.aliasesOk) {
        trace("* Fetching Aliases for domain " + answer.name);
        std::set<hlb::string>& aliases = aliasSets_[answer.name];
        aliases.clear();
        for (const hlb::string& alias : answer.aliases) {
          trace("* Found alias " + alias + " for domain " + answer.name);
          aliases.insert(alias);
        }
      }
      if (answer.settingsOk) {
        trace("* Checking valid IPs for domain " + answer.name);
        enter_ips(answer.name, answer.settings);
        if (!allIPClaimed && answer.settings && answer.settings->kind == Dictionary) {
          auto mode = answer.settings->entries.find("IPMode");
          if (mode != answer.settings->entries.end() && mode->second && mode->second->text == "All Available") {
            allIP_ = answer.name;
            allIPClaimed = true;
          }
        }
      }
      // A successful answer replaces the whole set for that domain.
      if (answer.forwardersOk) forwarders_[answer.name] = answer.forwarders;
      if (answer.groupsOk) groups_[answer.name] = answer.groups;
      if (answer.listsOk) {
        for (const hlb::string& list : answer.lists) add_list(answer.name, list);
      }
    }
  }
  // Runs after the CLI answers. Its aliases fill directoryAccountAliases_, which was cleared above
  // and is merged by rebuild_lookups.
  if (directoryFileReading.load()) {
    scan_directory_file("Directory/Main.data");
    scan_directory_file("Directory/Main.updates");
  }
  rebuild_lookups();
}

void ServerData::RefreshDomainData() {
  // Same as a full refresh: the domain list is cheap to read again, and one pass under
  // the lock keeps the domains and their data in step for every reader.
  RefreshLocalDomains(true);
}

void ServerData::read_domain_files(const hlb::string& domain, const hlb::string& directory) {
  // Domain aliases, re-read only when the file changed.
  const hlb::string aliasPath = directory + "/Settings/domainAliases.data";
  trace("* Searching Aliases for domain " + domain + " in file " + aliasPath);
  FileKey key;
  // A missing file clears the domain's aliases only when a time had been kept for it. Otherwise
  // the set is already empty or the domain never had one.
  if (!stat_key(aliasPath, key)) {
    trace("* No alias for domain " + domain);
    if (aliasTimes_.erase(domain) != 0) aliasSets_[domain].clear();
  } else {
    auto known = aliasTimes_.find(domain);
    // An unchanged modification time and size count as an unchanged file, and the aliases read
    // last time are kept.
    if (known != aliasTimes_.end() && known->second == key) {
      trace("* Domain alias data already up-to-date");
    } else {
      DataSet value = DataSet::load(at(aliasPath));
      std::set<hlb::string>& aliases = aliasSets_[domain];
      aliases.clear();
      // A file caught in the middle of a rewrite reads as nothing: its time is not
      // kept, so the next refresh reads it again.
      if (value->kind == Null) {
        aliasTimes_.erase(domain);
      } else {
        aliasTimes_[domain] = key;
        for (const hlb::string& alias : names_of(value)) {
          trace("* Found alias " + alias + " for domain " + domain);
          aliases.insert(alias);
        }
      }
    }
  }

  // Account aliases, the same way.
  const hlb::string accountPath = directory + "/Settings/aliases.data";
  if (!stat_key(accountPath, key)) {
    // A vanished aliases.data removes that domain's file account aliases entirely, not just their
    // contents.
    if (accountAliasTimes_.erase(domain) != 0) fileAccountAliases_.erase(domain);
  } else {
    auto known = accountAliasTimes_.find(domain);
    if (known == accountAliasTimes_.end() || !(known->second == key)) {
      DataSet value = DataSet::load(at(accountPath));
      std::map<hlb::string, hlb::string>& aliases = fileAccountAliases_[domain];
      aliases.clear();
      if (value->kind == Null) {
        accountAliasTimes_.erase(domain);
      } else {
        accountAliasTimes_[domain] = key;
        if (value->kind == Dictionary) {
          // Accounts in ascending order: an alias under two accounts goes to the first.
          for (const hlb::string& account : sorted_keys(value)) {
            // Aliases are lower-cased, while the account keeps the spelling its key has in the
            // file.
            for (const hlb::string& alias : names_of(value->entries[account])) aliases.emplace(alias, account);
          }
        }
      }
    }
  }
}

void ServerData::enter_ips(const hlb::string& domain, const DataSet& settings) {
  // IPAddresses may be one String or an Array; each IP is lower-cased, and an IP already owned
  // keeps its first domain.
  if (!settings || settings->kind != Dictionary) return;
  auto found = settings->entries.find("IPAddresses");
  if (found == settings->entries.end()) return;
  for (const hlb::string& ip : names_of(found->second)) {
    trace("* Found IP: " + ip);
    ipOwners_.emplace(ip, domain);
  }
}

void ServerData::add_list(const hlb::string& domain, const hlb::string& name) {
  // An empty name is ignored, so the bare service names such as "-on" never become list addresses.
  if (name.empty()) return;
  std::set<hlb::string>& lists = lists_[domain];
  lists.insert(name);
  for (const char* service : kListServices) lists.insert(name + service);
}

void ServerData::read_lists(const hlb::string& domain, const hlb::string& directory) {
  for (const hlb::string& entry : listing(directory + "/LISTS")) {
    // Strips the five characters of ".list" and lower-cases, so "Team.list" adds the list "team".
    if (ends_with(entry, ".list")) add_list(domain, lowered(entry.substr(0, entry.size() - 5)));
  }
}

ServerData::DirectoryAnswers ServerData::ask_directory_domains(const std::set<hlb::string>& domains) {
  DirectoryAnswers answers;
  // No domains means no session and `asked` stays false, which is not the same as being
  // unavailable.
  if (domains.empty()) return answers;
  answers.asked = true;
  // With no user the server would only log a failed login at every refresh.
  if (!cliForDirectoryDomains.load() || CLI::defaultUser.empty() || CLI::defaultPassword.empty()) {
    answers.unavailable = true;
    return answers;
  }
  try {
    CLI cli;
    for (const hlb::string& domain : domains) {
      answers.domains.emplace_back();
      DirectoryAnswers::Domain& answer = answers.domains.back();
      answer.name = domain;
      // Reset for each domain. Once it is set, the remaining commands for that domain are skipped
      // and the loop below stops asking.
      bool connectionLost = false;
      // One refused command costs only its own answer; a lost connection ends the round.
      auto attempt = [&](auto&& run) {
        if (connectionLost) return;
        try {
          run();
        } catch (const CLIException& e) {
          answer.failures.push_back(e.command + ": " + e.message);
          // These two codes, or a session that is no longer open, mean later commands cannot
          // succeed either.
          if (e.code == kCannotConnect || e.code == kConnectionFailed || !cli.IsOpen()) connectionLost = true;
        }
      };
      attempt([&] {
        answer.aliases = names_of(cli.GetDomainAliases(domain));
        answer.aliasesOk = true;
      });
      attempt([&] {
        answer.settings = cli.getDomainSettings(domain);
        answer.settingsOk = true;
      });
      attempt([&] {
        DataSet value = cli.ListForwarders(domain);
        for (const hlb::string& name : names_of(value)) answer.forwarders.insert(name);
        // names_of reads Strings and Arrays. For a Dictionary answer CollectNames does the work:
        // it clears the set and keeps the keys whose values are not empty.
        if (value->kind == Dictionary) CollectNames(value, answer.forwarders);
        answer.forwardersOk = true;
      });
      attempt([&] {
        DataSet value = cli.ListGroups(domain);
        for (const hlb::string& name : names_of(value)) answer.groups.insert(name);
        if (value->kind == Dictionary) CollectNames(value, answer.groups);
        answer.groupsOk = true;
      });
      attempt([&] {
        answer.lists = names_of(cli.ListLists(domain));
        answer.listsOk = true;
      });
      // Domains already answered keep their answers; the ones not yet asked get no entry, so their
      // stored data stays.
      if (connectionLost) break;
    }
    try {
      // A failure while quitting is ignored; the answers already gathered are used as they are.
      if (cli.IsOpen()) cli.Quit();
    } catch (const CLIException&) {
    }
  } catch (const CLIException& e) {
    // Any CLIException that escapes the per-command handlers, such as one from opening the
    // session, marks the round unavailable and keeps its message for the trace.
    answers.unavailable = true;
    answers.failure = e.message;
  }
  return answers;
}

// Each line is split into tab-separated fields. Fields holding ":101=" give aliases, and a field
// holding "1=" gives a record whose uid= and cn= parts name the account and its domain. Only a
// line with both an account and a domain contributes, and emplace keeps the first account seen for
// an alias.
void ServerData::scan_directory_file(const hlb::string& relative) {
  hlb::ifstream in(at(relative), std::ios::binary);
  if (!in) return;
  std::string line;
  while (hlb::getline(in, line)) {
    hlb::string account, domain;
    std::vector<hlb::string> aliases;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      const hlb::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      hlb::string text;
      const std::size_t alias = field.find(":101=");
      const std::size_t record = field.find("1=");
      // ":101=" itself contains "1=", which is why the alias test is made first.
      if (alias != std::string::npos) {
        if (quoted_after(field, alias, 5, text) && !text.empty()) aliases.push_back(lowered(text));
      } else if (record != std::string::npos && quoted_after(field, record, 2, text)) {
        for (const hlb::string& component : text.split(",")) {
          // The uid keeps its case while the cn is lower-cased; if a part repeats, the last one on
          // the line wins.
          if (component.compare(0, 4, "uid=") == 0) account = component.substr(4);
          if (component.compare(0, 3, "cn=") == 0) domain = lowered(component.substr(3));
        }
      }
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (account.empty() || domain.empty()) continue;
    for (const hlb::string& alias : aliases) directoryAccountAliases_[domain].emplace(alias, account);
  }
}

// Derives the two lookup tables from the per-domain sources and invalidates the counts. It must
// run after every change to aliasSets_, fileAccountAliases_ or directoryAccountAliases_.
void ServerData::rebuild_lookups() {
  domainAliases_.clear();
  // Domains in ascending order: an alias two domains claim goes to the first.
  for (const auto& domain : aliasSets_) {
    for (const hlb::string& alias : domain.second) domainAliases_.emplace(alias, domain.first);
  }
  // File aliases are copied first and emplace never overwrites, so an alias defined both in
  // aliases.data and in the Directory file keeps the account from the file.
  accountAliases_ = fileAccountAliases_;
  for (const auto& domain : directoryAccountAliases_) {
    std::map<hlb::string, hlb::string>& into = accountAliases_[domain.first];
    for (const auto& alias : domain.second) into.emplace(alias.first, alias.second);
  }
  for (auto it = accountAliases_.begin(); it != accountAliases_.end();) {
    // Domains left with no aliases are removed, so RealAccountName misses them at the domain
    // level.
    it = it->second.empty() ? accountAliases_.erase(it) : std::next(it);
  }
  // Counts are computed again on next use, because the domains or their data may have changed.
  allCount_ = CountCache();
  filterCount_ = CountCache();
}

void ServerData::CollectNames(const DataSet& value, std::set<hlb::string>& names) {
  // A null or Null value leaves `names` untouched, and any other kind that is not a Dictionary
  // empties it.
  if (!value || value->kind == Null) return;
  names.clear();
  if (value->kind != Dictionary) return;
  for (const hlb::string& key : sorted_keys(value)) {
    const hlb::string name = lowered(key);
    // Keys differing only in case fall on one name. "Sales" sorts before "sales", so with "Sales"
    // non-empty and "sales" empty, "sales" is inserted and then erased.
    if (is_empty_value(value->entries.at(key))) {
      names.erase(name);
    } else {
      names.insert(name);
    }
  }
}

void ServerData::CollectNamesFromFile(const hlb::string& path, std::set<hlb::string>& names) {
  // The path is relative to the base directory, as for every other file read here.
  CollectNames(DataSet::load(at(path)), names);
}

void ServerData::RealDomainName(hlb::string& domain) {
  hlb::ScopedLock hold(lock_);
  trace("* Searching real domain name for " + domain);
  // An empty domain means the main domain, as the server treats it.
  if (domain.empty()) {
    domain = main_domain_locked();
    trace("* Empty string, defaulting to " + domain);
    return;
  }
  auto found = domainAliases_.find(lowered(domain));
  if (found != domainAliases_.end()) {
    // A domain that is not an alias keeps the caller's spelling and case; only an alias is
    // replaced by its domain's lower-cased name.
    domain = found->second;
    trace("* Domain found: " + domain);
  } else {
    trace("* Domain not found");
  }
}

void ServerData::RealAccountName(Address& address) {
  trace("* Searching real account name for " + address.text());
  // Takes lock_ on its own and releases it, so the account lookup below runs on the resolved
  // domain under a second hold.
  RealDomainName(address.domain);
  hlb::ScopedLock hold(lock_);
  auto domain = accountAliases_.find(lowered(address.domain));
  if (domain == accountAliases_.end()) {
    trace("* Account not found in aliases list");
    return;
  }
  auto account = domain->second.find(lowered(address.local));
  if (account == domain->second.end()) {
    trace("* Domain found, account is not an alias: " + address.text());
    return;
  }
  // The local part becomes the account's name as stored, which may differ in case from what was
  // looked up.
  address.local = account->second;
  trace("* Account found: " + address.text());
}

hlb::string ServerData::RealAddress(const Address& address) {
  Address real(address);
  RealAccountName(real);
  return real.text();
}

std::set<hlb::string> ServerData::LocalDomains() {
  hlb::ScopedLock hold(lock_);
  return local_;
}

bool ServerData::IsListAddress(const Address& address) {
  hlb::ScopedLock hold(lock_);
  // A match is either the whole local part or its text before the first dash, so "news-foo" counts
  // when "news" is a list in that domain.
  auto found = lists_.find(lowered(address.domain));
  if (found == lists_.end()) return false;
  const hlb::string local = lowered(address.local);
  if (found->second.count(local) != 0) return true;
  const std::size_t dash = local.find('-');
  return dash != std::string::npos && found->second.count(local.substr(0, dash)) != 0;
}

hlb::string ServerData::find_account(const hlb::string& directory, const hlb::string& account,
                                     std::set<std::pair<unsigned long, unsigned long>>& seen) {
  struct stat st;
  if (::stat(at(directory).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return hlb::string();
  // A ".sub" linked back to a directory of the walk is entered only once.
  if (!seen.emplace(static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino)).second) {
    return hlb::string();
  }
  for (const hlb::string& entry : listing(directory)) {
    const hlb::string path = directory + "/" + entry;
    const hlb::string stem = account_stem(entry);
    if (!stem.empty() && stem == account) {
      trace("* Account " + account + " path found at " + path);
      return path;
    }
    if (ends_with(entry, ".sub")) {
      const hlb::string found = find_account(path, account, seen);
      if (!found.empty()) return found;
    }
  }
  return hlb::string();
}

hlb::string ServerData::FindAccountEntry(const hlb::string& directory, const hlb::string& account) {
  trace("* Searching for account " + account + "path in " + directory);
  if (!hlb::is_directory(at(directory))) {
    trace("* Account path not found");
    return hlb::string();
  }
  std::set<std::pair<unsigned long, unsigned long>> seen;
  const hlb::string found = find_account(directory, account, seen);
  if (found.empty()) trace("* Account path Not found");
  return found;
}

// Expects a lower-cased name, since directories_ is keyed by lowered names.
hlb::string ServerData::domain_directory(const hlb::string& lowerDomain) {
  hlb::ScopedLock hold(lock_);
  auto found = directories_.find(lowerDomain);
  if (found != directories_.end()) return found->second;
  // Before any refresh: where the server keeps a domain it has not listed yet.
  if (lowerDomain == main_domain_locked()) return "Accounts";
  return "Domains/" + lowerDomain;
}

hlb::string ServerData::MailboxPath(const Address& address, const hlb::string& mailbox) {
  // Tries account.macnt, account.mbox and account.mdir directly under the domain's directory
  // before searching ".sub" trees. An empty result means the path could not be found or the
  // mailbox name cannot be used.
  trace("* Searching for real mailbox path of " + mailbox + address.text());
  const hlb::string domain = lowered(address.domain);
  const hlb::string account = lowered(address.local);
  std::vector<hlb::string> parts;
  // Empty parts are dropped, so "a//b" names the folders [a, b], while "/" leaves no parts and is
  // rejected as unusable.
  for (const hlb::string& part : mailbox.split("/")) {
    if (!part.empty()) parts.push_back(part);
  }
  const bool unusable = unusable_name(domain) || unusable_name(account) || mailbox.find('\0') != std::string::npos ||
                        (!mailbox.empty() && parts.empty());
  hlb::string path;
  if (!unusable) {
    const hlb::string root = domain_directory(domain);
    const hlb::string base = root + "/" + account;
    if (hlb::is_directory(at(base + ".macnt"))) {
      path = base + ".macnt";
    } else if (hlb::is_file(at(base + ".mbox"))) {
      path = base + ".mbox";
    } else if (hlb::is_directory(at(base + ".mdir"))) {
      path = base + ".mdir";
    } else {
      path = FindAccountEntry(root, account);
    }
  }
  const bool inbox = parts.empty() || (parts.size() == 1 && parts[0] == "INBOX");
  if (!path.empty() && !ends_with(path, ".macnt")) {
    // An account kept as one mailbox has nothing but its INBOX.
    if (!inbox) path.clear();
  } else if (!path.empty()) {
    // An empty mailbox name means INBOX.
    if (inbox) parts.assign(1, "INBOX");
    for (std::size_t i = 0; i + 1 < parts.size() && !path.empty(); ++i) {
      // Every part but the last must be an existing ".folder" directory. For example, "Work/Old"
      // under bob.macnt checks bob.macnt/Work.folder, then names Old.mdir or Old.mbox inside it.
      path += "/" + parts[i] + ".folder";
      if (!hlb::is_directory(at(path))) path.clear();
    }
    if (!path.empty()) {
      const hlb::string last = path + "/" + parts.back();
      // When no ".mdir" directory exists, the ".mbox" name is returned whether or not that file
      // exists.
      path = hlb::is_directory(at(last + ".mdir")) ? last + ".mdir" : last + ".mbox";
    }
  }
  if (path.empty()) {
    trace("* Mailbox path not found");
  } else {
    trace("* Mailbox path found: " + path);
  }
  return path;
}

long ServerData::count_in(const hlb::string& directory, long running,
                          std::set<std::pair<unsigned long, unsigned long>>& seen) {
  struct stat st;
  // Walks like find_account, carrying the running total through each ".sub" so that every account
  // is counted once and a looped link adds nothing.
  if (::stat(at(directory).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return running;
  if (!seen.emplace(static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino)).second) {
    return running;
  }
  for (const hlb::string& entry : listing(directory)) {
    if (!account_stem(entry).empty()) {
      ++running;
      trace("* (" + std::to_string(running) + ") Found account: " + entry);
    } else if (ends_with(entry, ".sub")) {
      trace("* Found subfolder containing accounts: " + entry);
      running = count_in(directory + "/" + entry, running, seen);
    }
  }
  return running;
}

long ServerData::CountAccountsInDirectory(const hlb::string& directory) {
  std::set<std::pair<unsigned long, unsigned long>> seen;
  return count_in(directory, 0, seen);
}

// Adds the sizes of the domain's name sets. Lists include their service names, so a lone list
// "news" with no clashes counts 13. Callers hold lock_.
long ServerData::count_domain_extras(const hlb::string& domain, bool groups, bool forwarders, bool lists) {
  long count = 0;
  auto add = [&](const NameSets& sets, const char* what) {
    auto found = sets.find(domain);
    if (found != sets.end()) count += static_cast<long>(found->second.size());
    trace("* (" + std::to_string(count) + ") Counted " + what);
  };
  if (groups) add(groups_, "Groups");
  if (forwarders) add(forwarders_, "Forwarders");
  if (lists) add(lists_, "Lists");
  return count;
}

long ServerData::count_cached(CountCache& cache, const std::vector<hlb::string>& key,
                              const std::function<long()>& count) {
  hlb::ScopedLock hold(lock_);
  const std::time_t now = clock_();
  // A stored count is reused only when it is non-negative, has the same key and has not expired.
  // The count itself runs while lock_ is held.
  if (cache.count >= 0 && cache.key == key && now < cache.expiry) return cache.count;
  cache.count = count();
  cache.expiry = now + kCountLife;
  cache.key = key;
  return cache.count;
}

long ServerData::CountAllAccounts(bool groups, bool forwarders, bool lists) {
  // Each flag fills its own slot, so counts taken with different flags never share a cache entry.
  const std::vector<hlb::string> key = {groups ? "g" : "", forwarders ? "f" : "", lists ? "l" : ""};
  return count_cached(allCount_, key, [&] {
    long total = 0;
    // local_ and directories_ are read while count_cached holds lock_.
    for (const hlb::string& domain : local_) {
      total += CountAccountsInDirectory(directories_[domain]);
      total += count_domain_extras(domain, groups, forwarders, lists);
    }
    return total;
  });
}

long ServerData::CountAccountsToFilter(const std::set<hlb::string>& accounts, const std::set<hlb::string>& domains,
                                       bool groups, bool forwarders, bool lists) {
  // The accounts' count comes ahead of both name lists, which keeps the place where accounts end
  // and domains begin unambiguous within the key.
  std::vector<hlb::string> key = {groups ? "g" : "", forwarders ? "f" : "", lists ? "l" : "",
                                  hlb::string(static_cast<unsigned long>(accounts.size()))};
  key.insert(key.end(), accounts.begin(), accounts.end());
  key.insert(key.end(), domains.begin(), domains.end());
  return count_cached(filterCount_, key, [&] {
    // Each listed account counts as one; a listed domain that is not local adds nothing.
    long total = static_cast<long>(accounts.size());
    trace("* " + std::to_string(total) + " accounts in the Accounts To Filter list");
    for (const hlb::string& name : domains) {
      const hlb::string domain = lowered(name);
      auto directory = directories_.find(domain);
      if (directory == directories_.end()) continue;
      total += CountAccountsInDirectory(directory->second);
      total += count_domain_extras(domain, groups, forwarders, lists);
    }
    return total;
  });
}

bool ServerData::IsClusterMember() {
  // Without credentials, no probe is made and the answer is false.
  if (!cliForDirectoryDomains.load() || CLI::defaultUser.empty() || CLI::defaultPassword.empty()) return false;
  std::lock_guard<std::mutex> hold(probeLock_);
  // probeLock_ lets one probe run at a time, and a known answer is kept for the life of the
  // object.
  if (probeKnown_) return probeAnswer_;
  std::time_t now;
  {
    hlb::ScopedLock table(lock_);
    now = clock_();
  }
  // The now >= check keeps a clock that moved back from blocking probes forever.
  if (probeFailed_ && now >= probeFailedAt_ && now - probeFailedAt_ < kProbeRetry) return false;
  try {
    CLI cli;
    const bool member = cli.IsCluster();
    cli.Quit();
    probeKnown_ = true;
    probeAnswer_ = member;
    return member;
  } catch (const CLIException& e) {
    probeFailed_ = true;
    probeFailedAt_ = now;
    // A failure message is printed only when it differs from the last one, so a repeating failure
    // is reported once.
    if (e.message != probeFailure_) {
      probeFailure_ = e.message;
      hlb::string text = e.message;
      // Turns literal backslash-n sequences in the message into line breaks.
      text.replace_all("\\n", "\n");
      hlb::ScopedLock console(hlb::console_lock());
      hlb::lock_console() << "* Unable to use CLI, please verify your settings" << hlb::unlock_console;
      hlb::lock_console() << "* CLI module reported: " << text << hlb::unlock_console;
    }
    return false;
  }
}

bool ServerData::ResolveAddressLiteral(hlb::string& domain) {
  // Only "[...]" with something inside is a literal, so "[]" and plain names return false
  // unchanged.
  if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') return false;
  const hlb::string ip = domain.substr(1, domain.size() - 2);
  hlb::ScopedLock hold(lock_);
  auto found = ipOwners_.find(ip);
  if (found != ipOwners_.end()) {
    domain = found->second;
  } else {
    // An unknown IP falls to the all-IP domain after a data refresh, or to the main domain before
    // one. Either way the literal is replaced and true comes back.
    domain = refreshed_ ? allIP_ : main_domain_locked();
  }
  return true;
}

ServerTables ServerData::Snapshot() {
  hlb::ScopedLock hold(lock_);
  ServerTables tables;
  tables.mainDomain = main_domain_locked();
  tables.allIPDomain = refreshed_ ? allIP_ : tables.mainDomain;
  for (const hlb::string& domain : local_) {
    // Directory-based comes first, so a domain is labelled "main" only when it is not
    // directory-based.
    const char* kind = directoryBased_.count(domain) != 0 ? "directory" : domain == main_ ? "main" : "domain";
    tables.domains.push_back({domain, kind, directories_[domain]});
  }
  // Copying through a std::map puts the domain aliases in ascending alias order.
  std::map<hlb::string, hlb::string> aliases(domainAliases_.begin(), domainAliases_.end());
  tables.domainAliases.assign(aliases.begin(), aliases.end());
  for (const auto& domain : accountAliases_) {
    for (const auto& alias : domain.second) tables.accountAliases.push_back({domain.first, alias.first, alias.second});
  }
  auto flatten = [](const NameSets& sets, ServerTables::Pairs& out) {
    for (const auto& domain : sets) {
      for (const hlb::string& name : domain.second) out.emplace_back(domain.first, name);
    }
  };
  flatten(groups_, tables.groups);
  flatten(forwarders_, tables.forwarders);
  flatten(lists_, tables.lists);
  tables.ipOwners.assign(ipOwners_.begin(), ipOwners_.end());
  return tables;
}

}  // namespace cgp
