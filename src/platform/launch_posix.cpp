#include "platform/launch.hpp"

#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "sys/os_error.hpp"

extern char** environ;

namespace quarnel::game {

namespace {

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::filesystem::path>& working_dir) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
  pid_t pid = 0;
  // glibc reports a failed exec (missing file, no permission) here.
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return os_failure(rc, OsText::Bare);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

}  // namespace

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  auto pid = QUARNEL_TRY(spawn(program, args, std::nullopt));
  return wait_for(pid);
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& working_dir) {
  auto pid = QUARNEL_TRY(spawn(program, args, working_dir));
  // Reaps the child when it ends, so no zombie stays behind the launcher.
  // Detached on purpose: the game may outlive every owner in this process,
  // and the launcher must not wait for it to exit; the thread holds nothing
  // but the pid.
  try {
    std::thread([p = pid] { wait_for(p); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the game runs anyway, only its exit stays unreaped.
  }
  return {};
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

}  // namespace quarnel::game
