#pragma once
// The file-system side of extraction: every directory, file and link an
// archive puts below the destination, with the hardening that keeps them
// there. Used from one thread at a time, in archive order.
//
// Beyond the safe-name and link-target rules, these hardenings, all invisible
// to well-formed archives:
//  - Nothing is ever written through a symbolic link. Parent directories are
//    created component by component below the destination. A link that this
//    archive made and that an entry's parent path meets makes the entry be
//    skipped like one without a safe name; otherwise a link accepted by the
//    lexical rule (for example `b` -> `.`, then `a` -> `b/..`) could carry
//    later entries outside the destination.
//  - Whatever else stands where an entry must go is replaced: a file, or a
//    link left by an earlier release or the player, where a directory
//    belongs; a directory where a file or link belongs. Orphan cleanup would
//    remove it anyway, and so one run converges after any change of shape.
//  - A file is written under a temporary name in its directory, given its
//    mode, then renamed over its release name: a crash leaves no part-written
//    file and no file missing its mode under that name.
//  - A link target is checked lexically, and also resolved through the links
//    already present; once the extraction ends, however it ends, every link
//    below the destination that resolves outside is removed.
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
#include "sync/install.hpp"
#include "sys/io.hpp"
#include "sys/md5.hpp"
#include "sys/result.hpp"

namespace quarnel::extract {

class TreeWriter {
 public:
  explicit TreeWriter(std::filesystem::path dest);
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;
  ~TreeWriter();

  // A directory entry and its missing parents. "Failed to create dir: {}".
  [[nodiscard]] Result<void> make_dir(const Components& comps);
  // The parent directories of a file or link entry; false when the entry is
  // to be skipped because its parent path meets a link.
  // "Failed to create parent dir: {}".
  [[nodiscard]] Result<bool> make_parent(const Components& comps);
  // Opens the entry's file: created under its own name when nothing stands
  // there (a fresh file cut short is a file the next check reads and finds
  // wrong, and nothing is written through another name's hard link), else
  // under a temporary name in its directory, renamed over the old one when
  // complete. Takes the recorded mode at once, so a complete file never
  // lacks it. With `hash`, the bytes written are hashed here, for a
  // close_file() without a digest. "Failed to create file: {}".
  [[nodiscard]] Result<void> open_file(const Components& comps, std::optional<std::uint32_t> mode,
                                       bool hash = false);
  // Appends to the open file. "Failed to extract file: {}".
  [[nodiscard]] Result<void> write(const char* data, std::size_t size);
  // Closes the file, which reports a write the kernel had deferred, and
  // renames a temporary one over whatever stands at its path. A file that
  // is not whole goes. Given the digest of the bytes written, or having
  // hashed them itself, the writer remembers the file in written() with its
  // stats once complete. "Failed to create file: {}".
  [[nodiscard]] Result<void> close_file(std::optional<std::string> digest = std::nullopt);
  // Drops a file left open by a failure.
  void abandon_file();
  // A link entry whose parent exists; skipped when its target leaves the
  // destination. "Failed to create symlink: {}".
  [[nodiscard]] Result<void> make_link(const Components& comps, const std::string& target);
  // The files written so far that were closed with a digest.
  WrittenFiles& written() { return written_; }
  // Removes every link below the destination that points outside; run once
  // the extraction has ended, however it ended.
  void remove_escaped_links();

 private:
  enum class DirOutcome { Ready, ThroughLink };
  [[nodiscard]] Result<void> open_dest();
  [[nodiscard]] Result<DirOutcome> ensure_dirs(const Components& comps, std::size_t count);
  [[nodiscard]] Result<void> rename_part();
  bool target_inside(const Components& dir, std::string_view target) const;
  bool resolves_inside(Components current, const Components& parts) const;
  bool is_real_dir(const std::string& rel) const;
  void remove_tree(const std::string& rel);

  std::filesystem::path dest_;
  sys::Fd dest_fd_;
  sys::Fd file_fd_;
  std::string file_rel_, part_rel_;  // the open file's release and temporary names
  bool direct_ = false;              // the open file was created under its release name
  WrittenFiles written_;
  std::optional<Md5> md5_;           // of the open file, when it hashes it
  std::string part_name_;            // ".quarnel-part-PID", made once: getpid() is a system call
  std::optional<unsigned> umask_;    // the process's, read once
  std::unordered_set<std::string> made_links_;  // links this archive created
  std::unordered_set<std::string> known_dirs_;
};

// The same check without an extraction, for an installation left as it is.
void remove_escaping_links(const std::filesystem::path& dest);

}  // namespace quarnel::extract
