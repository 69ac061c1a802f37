/*
 * Supplies the real Env on POSIX systems: variables from the process environment and the home
 * directory from the user database entry of the real user id.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/dirs.hpp"

namespace quarnel::platform {

Env system_env() {
  return Env{
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      []() -> std::optional<std::string> {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
          return std::nullopt;
        }
        // pw_dir points into buffer, so the text is copied out before buffer goes away.
        return std::string(found->pw_dir);
      },
  };
}

}  // namespace quarnel::platform
