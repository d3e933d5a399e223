// What the mail server's own files say about domains, accounts and addresses.
//
// A ServerData reads the server's base directory (Settings, Accounts, Domains,
// DirectoryDomains, Directory) into tables and answers from them: the main domain,
// the local domains and their directories, domain and account aliases, groups,
// forwarders and mailing lists, which domain owns an IP address, where an account
// or a mailbox lies, and how many accounts there are. Directory-based domains are
// asked about through the administration port (cgp::CLI) when CLI use is on and a
// user and password are set.
//
// Every paths it hands out are relative to the base directory, as the server names
// them. Lookups never throw: missing or malformed files give "", false or 0.
//
// Threads: every member may be called from any thread. The tables sit behind one
// recursive lock, held by each call and released before it returns; the
// administration port is asked outside that lock and the answers merged under it, so
// a slow port never holds up a lookup. Lock order: router, server data, parse lock,
// console. The process-wide instance (global()) reads the working directory; tests
// make their own instances over a directory of their own.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cgp/data/dataset.h"
#include "cgp/server/email.h"
#include "support/string.h"
#include "support/threads.h"

namespace cgp {

// Process-wide switches. Tracing writes "* " lines on standard output.
extern std::atomic<bool> serverDataTrace;
extern std::atomic<bool> directoryDomainsEnabled;  // look under "DirectoryDomains"
extern std::atomic<bool> directoryFileReading;     // scan "Directory/Main.data" and ".updates"
extern std::atomic<bool> cliForDirectoryDomains;   // ask the administration port

// Every table at one moment, each in ascending byte order, for tools and tests.
struct ServerTables {
  struct Domain {
    hlb::string name;
    hlb::string kind;  // "main", "domain" or "directory"
    hlb::string directory;
  };
  struct AccountAlias {
    hlb::string domain;
    hlb::string alias;
    hlb::string account;
  };
  typedef std::vector<std::pair<hlb::string, hlb::string>> Pairs;

  hlb::string mainDomain;
  hlb::string allIPDomain;
  std::vector<Domain> domains;
  Pairs domainAliases;  // alias, domain
  std::vector<AccountAlias> accountAliases;
  Pairs groups;       // domain, name
  Pairs forwarders;   // domain, name
  Pairs lists;        // domain, name
  Pairs ipOwners;     // ip, domain
};

class ServerData {
 public:
  // `base`: the server's base directory; "" is the working directory.
  explicit ServerData(const hlb::string& base = "");
  ServerData(const ServerData&) = delete;
  ServerData& operator=(const ServerData&) = delete;

  // The instance over the working directory, made on first use.
  static ServerData& global();
  // The base directory given at construction ("" for the working directory).
  const hlb::string& base() const { return base_; }

  // Lower-cased "DomainName" of Settings/Main.settings, read on the first call.
  hlb::string MainDomainName();
  // Re-reads the list of local domains, and with `loadDomainData` their files and the
  // administration port's answers too. Without it the data of domains still there stays
  // and that of domains gone is dropped.
  void RefreshLocalDomains(bool loadDomainData);
  void RefreshDomainData();

  // Replaces an alias of a local domain by the domain; an empty name by the main domain.
  void RealDomainName(hlb::string& domain);
  // The real domain, then the account an alias stands for.
  void RealAccountName(Address& address);
  hlb::string RealAddress(const Address& address);
  std::set<hlb::string> LocalDomains();
  bool IsListAddress(const Address& address);

  // "" when not found.
  hlb::string FindAccountEntry(const hlb::string& directory, const hlb::string& account);
  hlb::string MailboxPath(const Address& address, const hlb::string& mailbox);

  long CountAccountsInDirectory(const hlb::string& directory);
  long CountAllAccounts(bool groups, bool forwarders, bool lists);
  long CountAccountsToFilter(const std::set<hlb::string>& accounts, const std::set<hlb::string>& domains,
                             bool groups, bool forwarders, bool lists);

  // Keys of a Dictionary, lower-cased; a key whose value is empty is removed instead.
  // Null leaves `names` as it is.
  static void CollectNames(const DataSet& value, std::set<hlb::string>& names);
  void CollectNamesFromFile(const hlb::string& path, std::set<hlb::string>& names);

  // Whether the server behind the administration port is a cluster member.
  bool IsClusterMember();

  // For the router: "[a.b.c.d]" becomes the local domain that lists the address, or
  // the domain that takes all addresses. False (and `domain` unchanged) when it is
  // no such literal.
  bool ResolveAddressLiteral(hlb::string& domain);

  ServerTables Snapshot();

  // The clock of the account-count caches (tests move it).
  void SetClock(std::function<std::time_t()> clock);

 private:
  struct FileKey {
    long long seconds = 0;
    long nanoseconds = 0;
    long long size = 0;
    bool operator==(const FileKey& o) const {
      return seconds == o.seconds && nanoseconds == o.nanoseconds && size == o.size;
    }
  };
  struct CountCache {
    long count = -1;
    std::time_t expiry = 0;
    std::vector<hlb::string> key;  // the arguments it was counted for
  };
  typedef std::map<hlb::string, std::set<hlb::string>> NameSets;
  typedef std::map<hlb::string, std::map<hlb::string, hlb::string>> AccountAliases;
  // What the administration port said about the directory-based domains.
  struct DirectoryAnswers;

  hlb::string at(const hlb::string& relative) const;
  bool stat_key(const hlb::string& relative, FileKey& key) const;
  std::vector<hlb::string> listing(const hlb::string& relative) const;
  void trace(const std::string& line) const;
  hlb::string main_domain_locked();
  void read_domain_files(const hlb::string& domain, const hlb::string& directory);
  void read_lists(const hlb::string& domain, const hlb::string& directory);
  void add_list(const hlb::string& domain, const hlb::string& name);
  void enter_ips(const hlb::string& domain, const DataSet& settings);
  DirectoryAnswers ask_directory_domains(const std::set<hlb::string>& domains);
  void merge_directory_answers(const DirectoryAnswers& answers);
  void scan_directory_file(const hlb::string& relative);
  void rebuild_lookups();
  hlb::string domain_directory(const hlb::string& lowerDomain);
  hlb::string find_account(const hlb::string& directory, const hlb::string& account, std::set<std::pair<unsigned long, unsigned long>>& seen);
  long count_in(const hlb::string& directory, long running, std::set<std::pair<unsigned long, unsigned long>>& seen);
  long count_domain_extras(const hlb::string& domain, bool groups, bool forwarders, bool lists);
  long count_cached(CountCache& cache, const std::vector<hlb::string>& key, const std::function<long()>& count);

  const hlb::string base_;
  hlb::SimpleMutex lock_;

  bool mainRead_ = false;
  hlb::string main_;
  std::set<hlb::string> local_;
  std::map<hlb::string, hlb::string> directories_;
  std::set<hlb::string> directoryBased_;
  NameSets aliasSets_;
  std::map<hlb::string, FileKey> aliasTimes_;
  std::unordered_map<std::string, hlb::string> domainAliases_;
  AccountAliases fileAccountAliases_;   // from each domain's aliases.data
  std::map<hlb::string, FileKey> accountAliasTimes_;
  AccountAliases directoryAccountAliases_;  // from the directory files
  AccountAliases accountAliases_;       // both, the files' own first
  NameSets groups_, forwarders_, lists_;
  std::map<hlb::string, hlb::string> ipOwners_;
  hlb::string allIP_;
  bool refreshed_ = false;
  CountCache allCount_, filterCount_;
  std::function<std::time_t()> clock_;

  // The cluster probe's memory, apart from the tables: the probe talks to the port.
  std::mutex probeLock_;
  bool probeKnown_ = false;
  bool probeAnswer_ = false;
  std::time_t probeFailedAt_ = 0;
  bool probeFailed_ = false;
  std::string probeFailure_;
};

}  // namespace cgp
