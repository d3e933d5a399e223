// tarnwick-admin wssp, end to end through the built binary.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "helpers/temp_dir.h"
#include "tools/admin_runner.h"

namespace {

using testing_support::run_admin;
using testing_support::TempDir;

// Each test gets a fresh temporary directory with a skin folder holding an included header, a page
// that uses every construct, and a page with a syntax error.
class AdminWssp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skin folder must exist before the pages can be written into it.
    ASSERT_EQ(::mkdir((dir_ / "skin").c_str(), 0755), 0);
    dir_.write("skin/head.wssp", "<title>%%HTML:title%%</title>\n");
    // The page mixes an INCLUDE, a loop with an empty branch, a condition, two menus, an array
    // name and raw bytes (backslash, quote, a control byte, two high bytes, CR) so the tree shows
    // each form and escape.
    dir_.write("skin/page.wssp",
               "<html><!--%%INCLUDE \"head.wssp\"-->\n"
               "<!--%%FORALL m IN messages-->%%DATETIME(\"%H\"):m.date%%"
               "<!--%%EMPTYFOR m-->\tnone\x01<!--%%ENDFOR m-->\n"
               "<!--%%IF ISFIRST(m) | NOT(x)--><!--%%BOOLMENU f DEFAULT d--><!--%%ENDIF-->\n"
               "%%x[]%%<!--%%DAYTIMEMENU t PERIOD 15-->\\\"\xC3\xA9\r");
    // The space inside %%a b%% is the syntax error; the loader reports it near "b".
    dir_.write("skin/bad.wssp", "ok\n%%a b%%");
  }
  // Gives an absolute path for runs that pass no -C.
  std::string path(const std::string& name) const { return dir_ / name; }
  TempDir dir_;
};

// The INCLUDE is inlined, so the header text merges with "<html>" into one text node; text escapes
// \n, \t, \\, \" and other bytes as \xNN.
TEST_F(AdminWssp, TreeShowsEveryLineForm) {
  auto run = run_admin({"-C", dir_.path(), "wssp", "tree", "skin/page.wssp"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "sequence\n"
            "  text \"<html><title>\"\n"
            "  substitution\n"
            "    operation 330 HTML\n"
            "    name title\n"
            "  text \"</title>\\n\\n\"\n"
            "  loop m\n"
            "    name messages\n"
            "    sequence\n"
            "      substitution\n"
            "        operation 342 DATETIME\n"
            "          text \"%H\"\n"
            "        operation 321 member\n"
            "          name m\n"
            "          name date\n"
            "    sequence\n"
            "      text \"\\tnone\\x01\"\n"
            "  text \"\\n\"\n"
            "  condition\n"
            "    operation 323 or\n"
            "      operation 298 ISFIRST\n"
            "        name m\n"
            "      operation 294 NOT\n"
            "        name x\n"
            "    sequence\n"
            "      menu 366 BOOLMENU\n"
            "        name f\n"
            "        empty\n"
            "        name d\n"
            "    empty\n"
            "  text \"\\n\"\n"
            "  substitution\n"
            "    empty\n"
            "    array-name x\n"
            "  menu 368 DAYTIMEMENU\n"
            "    name t\n"
            "    number 15\n"
            "  text \"\\\\\\\"\\xC3\\xA9\\r\"\n");
}

TEST_F(AdminWssp, CheckSaysOkInvalidOrUnreadable) {
  // Each argument gets one line in order; any result other than ok sets status 1, and a directory
  // counts as unreadable.
  auto run = run_admin({"wssp", "check", path("skin/page.wssp"), path("skin/bad.wssp"), path("missing"), dir_.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, path("skin/page.wssp") + ": ok\n" + path("skin/bad.wssp") + ": invalid\n" + path("missing") +
                         ": unreadable\n" + dir_.path() + ": unreadable\n");
  // The loader's own line goes to standard error, not among the results.
  EXPECT_EQ(run.err, "* while parsing \"" + path("skin/bad.wssp") + "\" file: syntax error : near \"b\" (1:5)\n");

  // An empty page loads as ok; with -C the names are relative and printed as given.
  dir_.write("empty.wssp", "");
  run = run_admin({"-C", dir_.path(), "wssp", "check", "skin/page.wssp", "empty.wssp"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "skin/page.wssp: ok\nempty.wssp: ok\n");
}

TEST_F(AdminWssp, TreeRefusesWhatDoesNotLoad) {
  // A page that fails to load gives status 1, no standard output, and the reason on standard
  // error.
  auto run = run_admin({"wssp", "tree", path("skin/bad.wssp")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("tarnwick-admin: " + path("skin/bad.wssp") + ": invalid\n"), std::string::npos) << run.err;

  run = run_admin({"wssp", "tree", path("missing")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tarnwick-admin: " + path("missing") + ": unreadable\n");

  // An INCLUDE that climbs out of the skin is refused, and the page with it.
  dir_.write("secret", "s3cret");
  // The INCLUDE climbs out of skin; the page fails and the secret's text never reaches standard
  // output.
  dir_.write("skin/steal.wssp", "<!--%%INCLUDE \"../secret\"-->");
  run = run_admin({"wssp", "tree", path("skin/steal.wssp")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.find("s3cret"), std::string::npos);
}

TEST_F(AdminWssp, UsageErrors) {
  // Each entry lacks a page, has too many, names an unknown subcommand, or passes an unknown
  // option.
  const std::vector<std::vector<std::string>> bad = {
      {"wssp"}, {"wssp", "tree"}, {"wssp", "tree", "a", "b"}, {"wssp", "check"}, {"wssp", "render", "a"},
      {"wssp", "check", "--bogus", "a"},
  };
  // Every misuse exits 2 with nothing on standard output and a usage line on standard error.
  for (const auto& args : bad) {
    auto run = run_admin(args);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("tarnwick-admin: usage: "), std::string::npos) << run.err;
  }
  // Both the group's help and the top-level help mention wssp on standard output.
  auto help = run_admin({"wssp", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("wssp tree PAGE"), std::string::npos);
  EXPECT_NE(run_admin({"--help"}).out.find("wssp "), std::string::npos);
}

}  // namespace
