#include <sys/stat.h>
#include <sys/wait.h>

#include "game_system.hpp"

namespace quarnel::game {

void ensure_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 0111) != 0) return;
  (void)::chmod(path.c_str(), (st.st_mode & 07777) | 0755);
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace quarnel::game
