#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command line, capturing standard output (and standard error
// when the line redirects it).
Ran run(const std::string& line) {
  Ran r;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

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
    Ran r = run(std::string(QUARNELCTL) + " invoke " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(QuarnelctlInvoke, RejectsMalformedArgumentJson) {
  Ran r = run(std::string(QUARNELCTL) + " invoke get_config '{nope' 2>&1");
  EXPECT_EQ(r.status, 2);
}

TEST(Startup, BrokenConfigurationExits101BeforeAnyWindow) {
  // No display is given, so getting past the configuration would fail otherwise.
  Ran r = run("env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(BROKEN_LAUNCHER) +
              " 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.out.find("Invalid launcher-config.json"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("parse error"), std::string::npos) << r.out;
}

}  // namespace
