#include "commands/world.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/config.hpp"

extern char** environ;

namespace quarnel {
namespace testing {

World* g_world = nullptr;

namespace {

// Held here so the leak checker sees the directory is meant to live on.
TempDir* g_world_dir = nullptr;

World* make_world() {
  auto* dir = new TempDir;  // lives as long as the process
  g_world_dir = dir;
  auto* w = new World;
  w->root = dir->path();
  setenv("HOME", w->root.c_str(), 1);
  setenv("XDG_DATA_HOME", (w->root / "data").c_str(), 1);
  w->install = w->root / "data" / "Quarnel" / "quarn";
  w->temp = w->root / "data" / "Quarnel" / "temp";
  w->game = "qg" + std::to_string(getpid());
  w->cdn = new Cdn;
  return w;
}

}  // namespace

const World& world() {
  static World* w = [] {
    World* made = make_world();
    g_world = made;
    config::init_config();
    return made;
  }();
  return *w;
}

StandInProcess::StandInProcess(const std::string& name) {
  fs::path bin = world().root / "bin" / name;
  fs::create_directories(bin.parent_path());
  fs::copy_file("/bin/sleep", bin, fs::copy_options::overwrite_existing);
  std::string program = bin.string();
  char seconds[] = "60";
  char* argv[] = {program.data(), seconds, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
  pid_ = pid;
  // Wait until the kernel reports the new image under its name.
  for (int i = 0; i < 200; ++i) {
    std::string comm = read_file("/proc/" + std::to_string(pid_) + "/comm");
    if (comm.starts_with(name.substr(0, 15))) break;
    usleep(10000);
  }
}

StandInProcess::~StandInProcess() { stop(); }

void StandInProcess::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace testing

namespace config {

// The document a launcher would have compiled in, pointing at this
// process's test server and naming this process's stand-in game.
std::string_view embedded_document() {
  static const std::string document = [] {
    const auto* w = testing::g_world;
    Json doc;
    doc["S3_CDN_URL"] = {{"linux", w->cdn->base()}, {"windows", "http://127.0.0.1:1/w"}, {"macos", "http://127.0.0.1:1/m"}};
    doc["CLIENTS"] = {{"linux", {{"OpenGL", w->game}, {"Broken", 5}}},
                      {"windows", {{"64-bit OpenGL", "quarn_gl_x64.exe"}}},
                      {"macos", {{"OpenGL", "Quarn.app"}}}};
    return doc.dump();
  }();
  return document;
}

}  // namespace config
}  // namespace quarnel
