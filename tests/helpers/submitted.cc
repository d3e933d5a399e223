/*
 * Lists the entries of the base directory's Submitted with readdir, dropping "." and "..", and
 * sorts them because readdir gives no order. A missing directory gives an empty list. A name
 * counts as a submission only with something before ".sub".
 */
#include "helpers/submitted.h"

#include <algorithm>

#include <dirent.h>

namespace testing_support {

std::vector<std::string> submitted_files(const std::string& base) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir((base + "/Submitted").c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_submission(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".sub") == 0;
}

}  // namespace testing_support
