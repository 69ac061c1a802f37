/*
 * Runs the quarnelctl program through a shell and checks what a caller can observe: exit status,
 * standard output and standard error. Expected texts are whole lines or fragments, so rewording a
 * message in the program breaks a test here. Many tests are tables whose argument strings are
 * pasted into a command line, with `quote` protecting pieces that hold JSON or paths. The status
 * splits failures in two: 2 for a command line that cannot be used, 1 for a command that was
 * understood and then failed.
 */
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
    // Pasted into the shell command as it stands, so a row does its own quoting.
    std::string args;
    int status;
    std::string out;
  };
  // Names are matched exactly: a capital letter or a quoted trailing space makes another command,
  // hence the two spaces before `not found`. Leaving the JSON out and passing `{}` must give the
  // same message. The unset key's message names the platform, so that row holds on Linux.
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
  // The bytes 0xFF and 0xFE cannot occur in valid UTF-8, so the JSON writer cannot pass this path
  // through unchanged.
  const std::string bad = (tmp.path() / "d\xff\xfe").string();
  fs::create_directories(bad);
  // The assignment in front of the program sets the variable for this one run, which moves the
  // place where the client is looked for.
  Ran r = run_captured("XDG_DATA_HOME=" + quote(bad) + " " + std::string(QUARNELCTL) +
                       " invoke start_game " + quote(R"({"clientName":"OpenGL"})"));
  EXPECT_EQ(r.status, 1);
  // Replacement goes byte by byte: two bad bytes become two U+FFFD characters, not one for the
  // pair.
  const std::string want = "{\"error\":\"Client executable not found: " +
                           (tmp.path() / "d\uFFFD\uFFFD").string() + "/Quarnel/quarn/quarn\"}\n";
  EXPECT_EQ(r.out, want);
}

// Text that does not parse counts as a usage error and exits 2, whereas `{}` parses, lacks a key
// and exits 1.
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
  // An option is judged by its subcommand: `install` takes `--install-dir`, `check` refuses it.
  // The `--name=value` form is split first, so the message for `--nope=1` names just `--nope`.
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
    // Without a newline `find` gives npos and `substr` takes the whole text, so a one-line answer
    // is still compared.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
    EXPECT_NE(r.out.find("usage:"), std::string::npos);
  }
}

namespace {

// Returning a std::string lets the tests join literals onto it with `+`.
std::string ctl() { return std::string(QUARNELCTL); }

// Help is asked for, so it is an answer: standard output, exit 0, nothing
// on standard error, and every option the subcommand takes.
TEST(QuarnelctlCommandLine, HelpOfTheToolAndEverySubcommand) {
  struct Case {
    std::string args;
    std::vector<std::string> mentions;
  };
  // The last row asks for help after another option and without `--dir`; help still wins over the
  // missing option.
  const Case cases[] = {
      {"--help", {"invoke", "update", "publish", "check-bucket", "sync", "extract", "inventory", "--version"}},
      {"invoke --help", {"NAME", "ARGS_JSON"}},
      {"update --help", {"verify", "check", "install"}},
      {"update verify --help", {"FILE", "SIGNATURE_B64", "PUBLIC_KEY_B64"}},
      {"update check --help", {"--endpoint", "--pubkey", "--current-version"}},
      {"update install --help", {"--endpoint", "--pubkey", "--current-version", "--install-dir"}},
      {"publish --help", {"CLIENT_DIR", "OUT_DIR", "--method", "--archive-name", "--version", "--force",
                          "--chunk-threshold", "--chunker-version"}},
      {"check-bucket --help", {"URL", "--deep", "--news"}},
      {"sync --help", {"--cdn", "--dir", "--adopt", "--whole-archive", "--limit-rate"}},
      {"extract --help", {"ARCHIVE", "DEST"}},
      {"inventory --help", {"DIR"}},
      {"sync --cdn http://127.0.0.1:9/x --help", {"--whole-archive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = run_captured(ctl() + " " + c.args + " 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage:"), std::string::npos) << r.out;
    for (const auto& m : c.mentions) EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    // The shell applies redirections from left to right: standard error joins the captured stream,
    // then standard output alone is thrown away. Swapping the two would discard both and make this
    // check pass on anything.
    EXPECT_EQ(run_captured(ctl() + " " + c.args + " 2>&1 >/dev/null").out, "");
  }
}

TEST(QuarnelctlCommandLine, VersionOnStandardOutput) {
  Ran r = run_captured(ctl() + " --version");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("quarnelctl ")) << r.out;
  // At least one character must stand between the prefix and the newline. The version itself is
  // not pinned, so a new release needs no change here.
  EXPECT_GT(r.out.size(), std::string("quarnelctl \n").size());
}

// A usage error names what was wrong on its first line, on standard error,
// and exits 2 before anything is done.
TEST(QuarnelctlCommandLine, UsageErrorsNameTheWord) {
  struct Case {
    std::string args;
    std::string first_line;
  };
  // Numeric limits are tried from outside: chunker version 0 and 3 around the range 1 to 2. An
  // option without its value and an absent one get different messages, as the two `--cdn` rows
  // show. `--deeper` must not pass as `--deep`.
  const Case cases[] = {
      {"", "quarnelctl: A subcommand is required"},
      {"nope", "quarnelctl: unknown command nope"},
      {"--bogus", "quarnelctl: unknown option --bogus"},
      {"sync --cdn http://127.0.0.1:9/x --dir /tmp/x --bogus", "quarnelctl sync: unknown option --bogus"},
      {"sync --cdn", "quarnelctl sync: --cdn needs a value"},
      {"sync --dir /tmp/x", "quarnelctl sync: --cdn is required"},
      {"publish a b c", "quarnelctl publish: unexpected argument c"},
      {"publish a b --method lzma", "quarnelctl publish: unknown method `lzma` (deflate, store or zstd)"},
      {"publish a b --version x", "quarnelctl publish: --version needs a number from 0 to 4294967295, not `x`"},
      {"publish a b --chunker-version 3", "quarnelctl publish: --chunker-version needs a number from 1 to 2, not `3`"},
      {"publish a b --chunker-version 0", "quarnelctl publish: --chunker-version needs a number from 1 to 2, not `0`"},
      {"check-bucket", "quarnelctl check-bucket: URL is required"},
      {"check-bucket --deeper http://x", "quarnelctl check-bucket: unknown option --deeper"},
      {"inventory a b", "quarnelctl inventory: unexpected argument b"},
      {"update frob", "quarnelctl update: unknown command frob"},
      {"invoke", "quarnelctl invoke: NAME is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = run_captured(ctl() + " " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
    EXPECT_NE(r.out.find("usage:"), std::string::npos) << r.out;
    // A second run captures the other stream: a script reading standard output must get nothing
    // from a usage error.
    EXPECT_EQ(run_captured(ctl() + " " + c.args + " 2>/dev/null").out, "");
  }
}

// A missing folder is a failure of the run, hence status 1 and not 2. The same command then
// succeeds on a folder that exists.
TEST(QuarnelctlCommandLine, InventoryOfAMissingFolderFails) {
  testsupport::TempDir tmp;
  const std::string missing = (tmp.path() / "nope").string();
  Ran r = run_captured(ctl() + " inventory " + quote(missing) + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "quarnelctl inventory: " + missing + " is not a folder (it does not exist)\n");
  testsupport::write_file(tmp.path() / "d/a.txt", "hello\n");
  Ran ok = run_captured(ctl() + " inventory " + quote(tmp.path() / "d"));
  EXPECT_EQ(ok.status, 0);
  // Keys are relative to the folder given, so it is `a.txt` and not `d/a.txt`. The size counts the
  // newline: five letters and one more byte make 6.
  EXPECT_EQ(ok.out, "{\"a.txt\":{\"hash\":\"b1946ac92492d2347c6235b4d2611184\",\"size\":6}}\n");
}

// A rate quarnelctl sync cannot keep to is refused before anything is asked
// of the server (the address below answers nothing).
TEST(QuarnelctlSync, LimitRateValues) {
  const std::string dir = (fs::temp_directory_path() / "quarnelctl-limit-rate-test").string();
  // `100` and `3K` are well formed but too low. With 4K accepted below, the lowest rate lies above
  // 3072 and at most at 4096 bytes a second. The others are not rates at all.
  for (const char* bad : {"100", "3K", "fast", "1.5M", ""}) {
    SCOPED_TRACE(bad);
    // Quoting keeps the empty rate as a word of its own; bare, it would vanish and leave the
    // option without a value.
    Ran r = run_captured(std::string(QUARNELCTL) + " sync --cdn http://127.0.0.1:9 --dir " + quote(dir) +
                         " --limit-rate " + quote(bad) + " 2>&1");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("--limit-rate RATE"), std::string::npos) << r.out;
  }
  // An accepted rate goes on to the run, which then fails on the server.
  Ran r = run_captured(std::string(QUARNELCTL) + " sync --cdn http://127.0.0.1:9 --dir " + quote(dir) +
                       " --limit-rate 4K 2>&1");
  // Status 1 rather than 2 shows that the rate passed the option check and the failure came later.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Failed to fetch manifest"), std::string::npos) << r.out;
}

}  // namespace
