#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::quote;
using testsupport::Ran;
using testsupport::run_captured;

TEST(QuarnelctlInvoke, PrintsTheOutcomeLine) {
  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"get_config " + quote(R"({"key":"CLIENTS"})"), 0, "{\"ok\":{\"OpenGL\":\"quarn\"}}\n"},
      {"Get_config", 1, "{\"error\":\"Command Get_config not found\"}\n"},
      {quote("get_config "), 1, "{\"error\":\"Command get_config  not found\"}\n"},
      {"get_config", 1,
       "{\"error\":\"invalid args `key` for command `get_config`: command get_config missing "
       "required key key\"}\n"},
      {"get_config '{}'", 1,
       "{\"error\":\"invalid args `key` for command `get_config`: command get_config missing "
       "required key key\"}\n"},
      {"get_config " + quote(R"({"key":"nope"})"), 1,
       "{\"error\":\"Config key 'nope' not set for platform 'linux'\"}\n"},
      {"window.minimize", 1, "{\"error\":\"Command window.minimize not allowed by ACL\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = run_captured(std::string(QUARNELCTL) + " invoke " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

// A failure text carrying a path that is not valid UTF-8 is still printed as
// one JSON line, the bad bytes replaced.
TEST(QuarnelctlInvoke, FailureTextWithInvalidUtf8) {
  testsupport::TempDir tmp;
  const std::string bad = (tmp.path() / "d\xff\xfe").string();
  fs::create_directories(bad);
  Ran r = run_captured("XDG_DATA_HOME=" + quote(bad) + " " + std::string(QUARNELCTL) +
                       " invoke start_game " + quote(R"({"clientName":"OpenGL"})"));
  EXPECT_EQ(r.status, 1);
  const std::string want = "{\"error\":\"Client executable not found: " +
                           (tmp.path() / "d\uFFFD\uFFFD").string() + "/Quarnel/quarn/quarn\"}\n";
  EXPECT_EQ(r.out, want);
}

TEST(QuarnelctlInvoke, RejectsMalformedArgumentJson) {
  Ran r = run_captured(std::string(QUARNELCTL) + " invoke get_config '{nope' 2>&1");
  EXPECT_EQ(r.status, 2);
}

}  // namespace

// A usage error of `quarnelctl update` names the option, then the help, and
// exits 2 before anything is asked of a server.
TEST(QuarnelctlUpdate, OptionErrors) {
  struct Case {
    std::string args;
    std::string first_line;
  };
  const Case cases[] = {
      {"check --bogus x", "quarnelctl update: unknown option --bogus"},
      {"check --endpoint", "quarnelctl update: --endpoint needs a value"},
      {"check --install-dir=/tmp/x", "quarnelctl update: unknown option --install-dir"},
      {"install --pubkey=k --nope=1", "quarnelctl update: unknown option --nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = run_captured(std::string(QUARNELCTL) + " update " + c.args + " 2>&1");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
    EXPECT_NE(r.out.find("usage:"), std::string::npos);
  }
}

// A rate quarnelctl sync cannot keep to is refused before anything is asked
// of the server (the address below answers nothing).
TEST(QuarnelctlSync, LimitRateValues) {
  const std::string dir = (fs::temp_directory_path() / "quarnelctl-limit-rate-test").string();
  for (const char* bad : {"100", "3K", "fast", "1.5M", ""}) {
    SCOPED_TRACE(bad);
    Ran r = run_captured(std::string(QUARNELCTL) + " sync --cdn http://127.0.0.1:9 --dir " + quote(dir) +
                         " --limit-rate " + quote(bad) + " 2>&1");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("--limit-rate RATE"), std::string::npos) << r.out;
  }
  // An accepted rate goes on to the run, which then fails on the server.
  Ran r = run_captured(std::string(QUARNELCTL) + " sync --cdn http://127.0.0.1:9 --dir " + quote(dir) +
                       " --limit-rate 4K 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Failed to fetch manifest"), std::string::npos) << r.out;
}
