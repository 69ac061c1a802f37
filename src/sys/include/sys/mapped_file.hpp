#pragma once
// A whole file mapped read-only into memory, its pages read in by the one
// call that maps it. Large records are read this way rather than into a
// string: on a virtual machine each page first touched in a fresh buffer
// costs a fault of several microseconds, thousands of them for a few
// megabytes, and the copy is spared too.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "sys/result.hpp"

namespace quarnel::sys {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // A regular file's content as it is now. An empty file maps to an empty
  // view. The view stays valid while this object lives; a file truncated
  // meanwhile makes reading past its new end fault, so map only files this
  // process replaces by renaming, never by rewriting in place.
  [[nodiscard]] static Result<MappedFile> open(const std::filesystem::path& path);

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  // The system's mapping of `size` bytes of the open file `fd`, and its
  // undoing: the only calls that differ between systems.
  [[nodiscard]] static Result<void*> map(int fd, std::size_t size);
  void release();
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quarnel::sys
