#pragma once
// The file-system side of extraction: every directory, file and link an
// archive puts below the destination, with the hardening that keeps them
// there. Used from one thread at a time, in archive order.
//
// Beyond the safe-name and link-target rules, these hardenings, all invisible
// to well-formed archives:
//  - Nothing is ever written through a symbolic link. Parent directories are
//    created component by component below the destination, and an entry whose
//    parent path meets a link is skipped like one without a safe name; a file
//    replaces a link found at its own path instead of writing through it.
//    Otherwise a link accepted by the lexical rule (for example `b` -> `.`,
//    then `a` -> `b/..`) could carry later entries outside the destination.
//  - A link target is checked lexically, and also resolved through the links
//    already extracted; links that end up pointing outside once the whole
//    archive is written are removed again at the end.
//  - Set-user-ID and set-group-ID bits of recorded modes are not applied.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extract_paths.hpp"
#include "sys/io.hpp"
#include "sys/result.hpp"

namespace quarnel::extract {

class TreeWriter {
 public:
  explicit TreeWriter(std::filesystem::path dest) : dest_(std::move(dest)) {}
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;
  ~TreeWriter();

  // A directory entry and its missing parents. "Failed to create dir: {}".
  Result<void> make_dir(const Components& comps);
  // The parent directories of a file or link entry; false when the entry is
  // to be skipped because its parent path meets a link.
  // "Failed to create parent dir: {}".
  Result<bool> make_parent(const Components& comps);
  // Creates (truncating) the entry's file. "Failed to create file: {}".
  Result<void> open_file(const Components& comps);
  // Appends to the open file. "Failed to extract file: {}".
  Result<void> write(const char* data, std::size_t size);
  // Applies the recorded mode (failures ignored) and closes the file.
  void close_file(std::optional<std::uint32_t> mode);
  // A link entry whose parent exists; skipped when its target leaves the
  // destination. "Failed to create symlink: {}".
  Result<void> make_link(const Components& comps, const std::string& target);
  // Removes links that point outside now that every entry is written.
  void remove_escaped_links();

 private:
  enum class DirOutcome { Ready, ThroughLink, Failed };
  bool open_dest(std::string& error);
  DirOutcome ensure_dirs(const Components& comps, std::size_t count, std::string& error);
  bool target_inside(const Components& dir, std::string_view target) const;
  bool resolves_inside(Components current, const Components& parts) const;

  std::filesystem::path dest_;
  sys::Fd dest_fd_;
  sys::Fd file_fd_;
  std::unordered_set<std::string> known_dirs_;
  std::vector<std::pair<Components, std::string>> links_;
};

}  // namespace quarnel::extract
