// The gateway's settings file, "tarnwick.settings" in the program directory.
//
// The file names the news server, optional NNTP credentials, the poll interval and
// the newsgroups with the address that receives each group's articles. It is read at
// start-up and again before every fetch pass, but only when its modification time has
// changed, so an edited file takes effect at the next pass without a restart.
//
// Grammar, as existing settings files rely on it: section headers start in column 1
// and are matched as case-insensitive prefixes ("GENERAL", "GROUPS"); entries are
// indented; keys are case-insensitive prefixes of the entry; the byte right after the
// colon is a separator and is skipped unexamined ("PORT:119" is port 19); ";" starts
// a comment. Lines before the first header of a re-read are taken under the section
// the previous read ended in.
//
// Used by the main thread only; no locking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "support/string.h"

namespace gateway {

struct GroupEntry {
  hlb::string name;       // newsgroup name, exactly as written (a blank before ":" is kept)
  hlb::string recipient;  // mail address that receives the group's articles
};

class Settings {
 public:
  enum Section { NONE = 0, GENERAL = 1, GROUPS = 2 };

  // The process-wide settings, created on first use.
  static Settings& instance();

  // A fresh, default object; the process uses instance(), tests their own.
  Settings();

  // Remembers `path` and reads it (see reload). Returns reload's result.
  bool load(const hlb::string& path);
  // Reads the file when its modification time differs from the last attempt.
  // True when it was opened and read (even with errors in it); false when it was
  // unchanged or could not be opened.
  bool reload();

  std::vector<GroupEntry> groups;
  sockaddr_in serverAddress;  // all zero until a read resolves a server
  hlb::string authUser;
  hlb::string authPassword;
  std::int32_t interval = 60;  // seconds
  hlb::string path;
  std::int32_t lastModified = 0;
  Section currentSection = NONE;  // survives between reads

 private:
  void parse_line(const std::string& line, hlb::string& serverName, long& port);
};

// The value of an entry line: the text from two bytes after the first ":" on, without
// leading and trailing blanks and tabs; "" when there is no ":" or nothing after it.
hlb::string entry_value(const std::string& line);

}  // namespace gateway
