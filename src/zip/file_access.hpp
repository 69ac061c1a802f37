#pragma once
// The archive file's few system calls, one form per system
// (file_access_posix.cpp, file_access_win.cpp). Failures return -1 with
// errno set, as the POSIX calls do, so the reader's texts are the same.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace quarnel::zip::file_access {

int open_read(const std::filesystem::path& path);
// pread(2): fewer bytes only at the end of the file, 0 there.
ssize_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset);
// The size of the open file and whether it is a regular one; -1 on failure.
int describe(int fd, std::uint64_t& size, bool& regular);
// The directory is read front to back: a hint, failures ignored.
void advise_sequential(int fd);
void close(int fd);

}  // namespace quarnel::zip::file_access
