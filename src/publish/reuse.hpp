#pragma once
// The previous release in OUT_DIR as a source of compressed bytes: an entry
// whose file is unchanged is copied as it stands rather than compressed
// again, which for a large client is most of the work of a publish.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "publish/zip_writer.hpp"
#include "sync/chunks.hpp"
#include "sync/records.hpp"
#include "sys/io.hpp"
#include "zip/zip.hpp"

namespace quarnel::publish {

struct Reusable {
  CopiedEntry copy;
  // A chunked entry's part of the index, its offset still the previous
  // archive's.
  std::optional<chunks::IndexEntry> chunks;
};

class PreviousArchive {
 public:
  // Nothing when the previous archive is not there, not of the size its
  // manifest says, or cannot be read as a ZIP.
  static std::optional<PreviousArchive> open(const std::filesystem::path& out_dir, const Manifest& previous);

  // The previous entry of `name` when it was written as this publish would
  // write it now: the same MD5 and size in the previous manifest, `method`,
  // in chunks exactly when `chunked`, and then cut by chunker
  // `chunker_version`. Its bytes are decoded once to make sure they are the
  // file's, so a damaged archive is never copied on.
  std::optional<Reusable> find(std::string_view name, const std::string& md5, std::uint64_t size, Method method,
                               bool chunked, std::uint8_t chunker_version) const;
  // Whether the previous release had a file of that name and size: only
  // then is the file worth hashing to find out.
  bool may_hold(std::string_view name, std::uint64_t size) const {
    auto it = files_.find(std::string(name));
    return it != files_.end() && it->second.size == size && by_name_.contains(std::string(name));
  }
  int fd() const { return fd_.get(); }
  // The previous chunked entries' chunks, for a file that still holds some
  // of them; nothing when there are none or once chunks_vouched() has found
  // the previous archive damaged. Handed out before that check ends, so
  // hashing the previous archive overlaps with chunking the new files: an
  // archive that copied chunks is kept only if chunks_vouched() says so.
  const ChunkSource* chunk_source() const;
  // Whether the previous archive is, byte for byte, the one its manifest
  // names (hashed once, from open() on, beside the caller's work).
  bool chunks_vouched() const;
  // Whether the previous release had `name` in chunks.
  bool chunked(std::string_view name) const { return index_.contains(std::string(name)); }

 private:
  PreviousArchive(zip::Archive archive, sys::Fd fd, FileMap files, std::string md5)
      : archive_(std::move(archive)), fd_(std::move(fd)), files_(std::move(files)), md5_(std::move(md5)) {}
  void start_check();
  zip::Archive archive_;
  sys::Fd fd_;
  FileMap files_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_map<std::string, chunks::IndexEntry> index_;
  std::uint8_t index_version_ = 0;  // the previous index's chunker
  ChunkSource chunk_source_;
  std::string md5_;  // of the whole previous archive, as its manifest says
  mutable std::optional<bool> intact_;
  // Declared after fd_, whose descriptor it reads: it ends first.
  struct IntactCheck;
  struct IntactCheckEnd {
    void operator()(IntactCheck* check) const;
  };
  std::unique_ptr<IntactCheck, IntactCheckEnd> check_;
};

}  // namespace quarnel::publish
