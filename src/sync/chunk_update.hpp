#pragma once
// The chunk path of a ranged update: before planning, the release's chunk
// index is fetched and checked against the manifest and the local copies of
// changed files are chunked; after the transfer, each such file is built
// from the chunks it already had and the chunks fetched, beside itself, and
// renamed into place once its MD5 is the manifest's.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "sync/chunks.hpp"
#include "sync/install.hpp"
#include "sync/plan.hpp"
#include "sync/records.hpp"
#include "sys/result.hpp"

namespace quarnel {

struct ChunkedFile {
  std::size_t entry = 0;  // central-directory index
  std::string key;        // release path
  const chunks::IndexEntry* index = nullptr;
  std::optional<std::uint32_t> mode;  // the entry's, as extraction would give it
  // Per chunk of the new file: where the local copy holds it, or nothing
  // when it is fetched.
  std::vector<std::optional<chunks::LocalChunk>> local;
};

struct ChunkWork {
  chunks::Index index;
  std::uint64_t index_size = 0;
  std::vector<ChunkedFile> files;
  std::vector<ChunkedEntry> plan_input;  // the same files, as the plan takes them
};

// Nothing when no changed file can be built from chunks, or the index
// cannot be had or is not the one the manifest names (its size and MD5).
std::optional<ChunkWork> prepare_chunks(http::Client* client, const std::string& base, std::stop_token stop,
                                        const Manifest& manifest, const FileMap& local, const fs::path& dir,
                                        const CentralDirectory& directory);

// What the chunk path fetches and holds, for the line `quarnelctl sync` prints.
struct ChunkCounts {
  std::size_t fetched = 0, total = 0;
  std::uint64_t fetched_bytes = 0, file_bytes = 0;
};
ChunkCounts count_chunks(const ChunkWork& work, const Plan& plan);
// "chunked: 3 of 8,200 chunks, 241 KiB of 512 MiB".
std::string chunk_note(const ChunkCounts& counts);

// Builds the plan's chunked files from `archive` (the partial archive,
// holding the fetched chunks) and their local copies. A chunk that does not
// inflate to its size and hash, or a file whose MD5 is not the manifest's,
// fails the whole step; files already renamed into place are correct.
// `written` receives each built file's MD5 and stats, as extraction gives
// them, so that verifying it needs no second read.
[[nodiscard]] Result<void> assemble_chunked(const ChunkWork& work, const Plan& plan, const fs::path& archive,
                                            const fs::path& dir, const FileMap& files, WrittenFiles& written);

}  // namespace quarnel
