// Loading pages written into a scratch directory and printing what came back.
#pragma once

#include <string>

#include "cgp/wssp/tree.h"
#include "cgp/wssp/wssp.h"
#include "helpers/capture.h"
#include "helpers/temp_dir.h"

namespace testing_wssp {

// The printed tree of the file at `path`, or "<none>" when it does not load.
inline std::string tree_of(const std::string& path) {
  const std::unique_ptr<cgp::WSSPPage> page = cgp::WSSPPage::load(path);
  return page ? cgp::wssp::dump_tree(*page) : std::string("<none>");
}

// Writes `content` as page.wssp in `dir` and loads it; the parser's lines are kept
// out of the test's output and returned in `said` when asked for.
inline std::string tree_of_page(const testing_support::TempDir& dir, const std::string& content,
                                std::string* said = nullptr, const std::string& name = "page.wssp") {
  dir.write(name, content);
  testing_support::CaptureOutput capture;
  const std::string tree = tree_of(dir / name);
  if (said != nullptr) *said = capture.out();
  return tree;
}

}  // namespace testing_wssp
