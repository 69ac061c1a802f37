#pragma once
// One process-wide test world for the commands: a local content-delivery
// server, HOME and XDG_DATA_HOME in a temporary directory (which decides the
// installation directory) and a configuration document, made at run time,
// that points at both. The game's executable name carries the process id so
// parallel test processes never see each other's stand-in game.
#include <filesystem>
#include <string>

#include "support/cdn.hpp"

namespace quarnel::testing {

struct World {
  Cdn* cdn;
  fs::path root;
  fs::path install;  // root/data/Quarnel/quarn
  fs::path temp;     // root/data/Quarnel/temp
  std::string game;  // the configured Linux executable
};

extern World* g_world;  // set while the world is made

// Created, and CONFIG filled, on first use.
const World& world();

// A running copy of `sleep` under the given name; stopped on destruction.
class StandInProcess {
 public:
  explicit StandInProcess(const std::string& name);
  ~StandInProcess();
  void stop();

 private:
  int pid_ = -1;
};

}  // namespace quarnel::testing
