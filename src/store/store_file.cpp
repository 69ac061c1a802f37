#include "store/store_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace quarnel::store {

std::string format_store(const Json& values) {
  if (!values.is_object() || values.empty()) return "{}";
  return values.dump(2);
}

Json read_store_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  Json parsed = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return Json::object();
  return parsed;
}

namespace {

std::string error_text(int error) { return std::strerror(error); }

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> write_store_file(const fs::path& file, const Json& values) {
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  std::random_device seed;
  fs::path temp = file;
  temp += fmt::format(".{:08x}.tmp", seed());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error_text(errno));
  auto written = write_all(fd, format_store(values));
  // The data must be on disk before the rename makes it the file.
  if (written && ::fsync(fd) != 0) written = fail(error_text(errno));
  if (::close(fd) != 0 && written) written = fail(error_text(errno));
  if (written && std::rename(temp.c_str(), file.c_str()) != 0) written = fail(error_text(errno));
  if (!written) fs::remove(temp, ec);
  return written;
}

std::optional<fs::path> store_dir(config::Platform platform, const platform::Env& env,
                                  std::string_view identifier) {
  std::optional<fs::path> base;
  if (platform == config::Platform::Windows) {
    // The roaming application-data directory, unlike the client's local one.
    if (env.variable) {
      if (auto dir = env.variable("APPDATA"); dir && !dir->empty()) base = fs::path(*dir);
    }
  } else {
    base = platform::local_data_dir(platform, env);
  }
  if (!base) return std::nullopt;
  return *base / std::string(identifier);
}

Result<fs::path> resolve_store_path(const fs::path& dir, std::string_view path) {
  fs::path relative(path);
  if (path.empty() || relative.is_absolute() || relative.has_root_name()) {
    return fail(fmt::format("invalid store path {}", path));
  }
  for (const auto& part : relative) {
    if (part == "..") return fail(fmt::format("invalid store path {}", path));
  }
  return dir / relative;
}

}  // namespace quarnel::store
