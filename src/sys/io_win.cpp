// The file seam on Windows: every call through Win32 with UTF-16 paths (long
// ones prefixed), handed out as C runtime descriptors so the interface is the
// one POSIX builds have.
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "io_platform.hpp"
#include "sys/os_error.hpp"
#include "sys/win32.hpp"

namespace quarnel::sys::detail {

namespace {

// The Win32 code of this thread's last failed call, for its text; errno gets
// its closest value for the rules that read errno.
thread_local DWORD t_code = 0;
thread_local int t_errno = 0;

int failed(DWORD code) {
  t_code = code;
  t_errno = win32::errno_for(code);
  errno = t_errno;
  return -1;
}
int failed_last() { return failed(::GetLastError()); }

HANDLE handle_of(int fd) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  return h == nullptr ? INVALID_HANDLE_VALUE : h;
}

// A folder descriptor's own path, for the calls relative to it: Win32 has
// no openat, so the name is resolved against the folder's current path.
bool path_of(int dir, std::wstring& out) {
  const HANDLE h = handle_of(dir);
  if (h == INVALID_HANDLE_VALUE) return failed(ERROR_INVALID_HANDLE), false;
  std::wstring buffer(512, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return failed_last(), false;
    if (n < buffer.size()) {
      buffer.resize(n);
      out = std::move(buffer);
      return true;
    }
    buffer.resize(n + 1);
  }
}

bool resolve(int dir, const char* path, std::wstring& out) {
  std::wstring name = win32::widen(path);
  for (auto& c : name) {
    if (c == L'/') c = L'\\';
  }
  const bool absolute = name.size() >= 2 && (name[1] == L':' || name.starts_with(L"\\\\"));
  if (dir == AT_FDCWD || absolute) {
    out = win32::file_api_path(path);
    return true;
  }
  if (!path_of(dir, out)) return false;
  if (!name.empty()) {
    if (!out.ends_with(L'\\')) out += L'\\';
    out += name;
  }
  return true;
}

int open_wide(const std::wstring& path, int flags, mode_t mode) {
  t_code = 0;
  DWORD access = 0;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY: access = GENERIC_WRITE; break;
    case O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
  }
  if ((flags & O_APPEND) != 0) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) != 0) {
    if ((flags & O_EXCL) != 0) {
      disposition = CREATE_NEW;
    } else if ((flags & O_TRUNC) != 0) {
      disposition = CREATE_ALWAYS;
    } else {
      disposition = OPEN_ALWAYS;
    }
  } else if ((flags & O_TRUNC) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  // A file created without the owner's write bit is created read-only, the
  // nearest Windows has to a mode. Backup semantics let folders be opened.
  DWORD attributes = ((flags & O_CREAT) != 0 && (mode & 0200) == 0) ? FILE_ATTRIBUTE_READONLY
                                                                      : FILE_ATTRIBUTE_NORMAL;
  attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  if ((flags & O_NOFOLLOW) != 0) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr,
                              (flags & O_CLOEXEC) != 0 ? FALSE : TRUE};
  // Sharing everything, delete included, keeps POSIX's behaviour: an open
  // file can still be read, replaced by a rename or removed by another.
  const HANDLE h = ::CreateFileW(path.c_str(), access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                 disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed_last();
  BY_HANDLE_FILE_INFORMATION info{};
  if ((flags & O_DIRECTORY) != 0 &&
      (!::GetFileInformationByHandle(h, &info) ||
       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
    ::CloseHandle(h);
    return failed(ERROR_DIRECTORY);
  }
  int crt_flags = _O_BINARY;
  if ((flags & (O_WRONLY | O_RDWR)) == 0) crt_flags |= _O_RDONLY;
  if ((flags & O_APPEND) != 0) crt_flags |= _O_APPEND;
  if ((flags & O_CLOEXEC) != 0) crt_flags |= _O_NOINHERIT;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
  if (fd < 0) {
    ::CloseHandle(h);
    return failed(ERROR_TOO_MANY_OPEN_FILES);
  }
  return fd;
}

int win_open(const char* path, int flags, mode_t mode) {
  return open_wide(win32::file_api_path(path), flags, mode);
}

int win_openat(int dir, const char* path, int flags, mode_t mode) {
  t_code = 0;
  std::wstring full;
  if (!resolve(dir, path, full)) return -1;
  return open_wide(full, flags, mode);
}

// Win32 moves at most a DWORD per call; the callers loop over short counts.
DWORD chunk(size_t size) { return static_cast<DWORD>(std::min<size_t>(size, 1u << 30)); }

OVERLAPPED at(off_t offset) {
  OVERLAPPED o{};
  const auto value = static_cast<std::uint64_t>(offset);
  o.Offset = static_cast<DWORD>(value & 0xffffffffu);
  o.OffsetHigh = static_cast<DWORD>(value >> 32);
  return o;
}

ssize_t win_write(int fd, const void* data, size_t size) {
  t_code = 0;
  DWORD done = 0;
  if (!::WriteFile(handle_of(fd), data, chunk(size), &done, nullptr)) return failed_last();
  return static_cast<ssize_t>(done);
}

// Positioned reads and writes also move a synchronous handle's file
// position, unlike pread(2); nothing here mixes them with write() on one
// descriptor.
ssize_t win_pread(int fd, void* data, size_t size, off_t offset) {
  t_code = 0;
  OVERLAPPED o = at(offset);
  DWORD done = 0;
  if (!::ReadFile(handle_of(fd), data, chunk(size), &done, &o)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return failed(code);
  }
  return static_cast<ssize_t>(done);
}

ssize_t win_pwrite(int fd, const void* data, size_t size, off_t offset) {
  t_code = 0;
  OVERLAPPED o = at(offset);
  DWORD done = 0;
  if (!::WriteFile(handle_of(fd), data, chunk(size), &done, &o)) return failed_last();
  return static_cast<ssize_t>(done);
}

int win_ftruncate(int fd, off_t size) {
  t_code = 0;
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &info, sizeof info)) {
    return failed_last();
  }
  return 0;
}

// 100 ns ticks since 1601-01-01.
std::int64_t ticks_of(const FILETIME& t) {
  return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
std::int64_t unix_ns(std::int64_t ticks) { return (ticks - kUnixEpochTicks) * 100; }
time_t unix_time(const FILETIME& t) { return static_cast<time_t>((ticks_of(t) - kUnixEpochTicks) / 10000000); }

// The metadata of the open handle `h`. The change time (moved by writes,
// renames and attribute changes alike) comes from a second query; where the
// volume keeps none (FAT), the last write stands in for it.
bool fill(HANDLE h, Stat* st) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  *st = {};
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  st->st_mode = static_cast<mode_t>(folder ? (S_IFDIR | 0755) : (S_IFREG | (read_only ? 0444 : 0644)));
  st->st_size =
      static_cast<off_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  st->st_nlink = static_cast<short>(info.nNumberOfLinks);
  // The runtime's own fields keep what fits them (st_ino has 16 bits); the
  // identity is in the fields beside them.
  st->st_dev = info.dwVolumeSerialNumber;
  st->st_ino = static_cast<ino_t>(info.nFileIndexLow);
  st->st_mtime = unix_time(info.ftLastWriteTime);
  st->st_atime = unix_time(info.ftLastAccessTime);
  st->st_ctime = unix_time(info.ftCreationTime);
  st->volume = info.dwVolumeSerialNumber;
  st->file_index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  st->attributes = info.dwFileAttributes;
  st->mtime_ns = unix_ns(ticks_of(info.ftLastWriteTime));
  FILE_BASIC_INFO basic{};
  const bool changed = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                       basic.ChangeTime.QuadPart != 0;
  st->ctime_ns = changed ? unix_ns(basic.ChangeTime.QuadPart) : st->mtime_ns;
  return true;
}

int win_fstatat(int dir, const char* path, Stat* st, int flags) {
  t_code = 0;
  if ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0') {
    if (!fill(handle_of(dir), st)) return failed_last();
    return 0;
  }
  std::wstring full;
  if (!resolve(dir, path, full)) return -1;
  DWORD attributes = FILE_FLAG_BACKUP_SEMANTICS;
  if ((flags & AT_SYMLINK_NOFOLLOW) != 0) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE h =
      ::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed_last();
  const bool ok = fill(h, st);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return failed(code);
  return 0;
}

int win_close(int fd) {
  t_code = 0;
  if (::_close(fd) != 0) return failed(ERROR_INVALID_HANDLE);
  return 0;
}

int win_fsync(int fd) {
  t_code = 0;
  if (!::FlushFileBuffers(handle_of(fd))) return failed_last();
  return 0;
}

// rename(2) replaces a file whatever its mode and whoever reads it. On
// Windows a read-only target refuses, so its flag is taken off (and put back
// when the move fails anyway), and a file some other program has open
// without delete sharing refuses for as long as it is open, so the move is
// retried for a short while before the failure stands.
int move_replacing(const std::wstring& from, const std::wstring& to) {
  constexpr int kTries = 20;
  constexpr auto kPause = std::chrono::milliseconds(25);
  DWORD cleared = INVALID_FILE_ATTRIBUTES;
  DWORD code = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED && cleared == INVALID_FILE_ATTRIBUTES) {
      const DWORD attributes = ::GetFileAttributesW(to.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          ::SetFileAttributesW(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        cleared = attributes;
        continue;
      }
    }
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION &&
        code != ERROR_LOCK_VIOLATION) {
      break;
    }
    std::this_thread::sleep_for(kPause);
  }
  if (cleared != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(to.c_str(), cleared);
  return failed(code);
}

int win_rename(const char* from, const char* to) {
  t_code = 0;
  return move_replacing(win32::file_api_path(from), win32::file_api_path(to));
}

int win_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  t_code = 0;
  std::wstring a;
  std::wstring b;
  if (!resolve(from_dir, from, a) || !resolve(to_dir, to, b)) return -1;
  return move_replacing(a, b);
}

int win_mkdirat(int dir, const char* path, mode_t) {
  t_code = 0;
  std::wstring full;
  if (!resolve(dir, path, full)) return -1;
  if (!::CreateDirectoryW(full.c_str(), nullptr)) return failed_last();
  return 0;
}

// unlink(2) removes a file whatever its mode; Windows refuses a read-only
// one until its flag is taken off.
int win_unlinkat(int dir, const char* path, int flags) {
  t_code = 0;
  std::wstring full;
  if (!resolve(dir, path, full)) return -1;
  if ((flags & AT_REMOVEDIR) != 0) {
    if (!::RemoveDirectoryW(full.c_str())) return failed_last();
    return 0;
  }
  if (::DeleteFileW(full.c_str())) return 0;
  const DWORD code = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(full.c_str());
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(full.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    if (::DeleteFileW(full.c_str())) return 0;
    const DWORD again = ::GetLastError();
    ::SetFileAttributesW(full.c_str(), attributes);
    return failed(again);
  }
  return failed(code);
}

// Links need a privilege or developer mode on Windows, and the extraction's
// checks of where a link leads read POSIX links: releases with links are
// refused there rather than half made.
int win_symlinkat(const char*, int, const char*) {
  t_code = 0;
  return failed(ERROR_NOT_SUPPORTED);
}

// No link is ever made (above), so nothing is one.
ssize_t win_readlinkat(int, const char*, char*, size_t) {
  t_code = 0;
  return failed(ERROR_NOT_A_REPARSE_POINT);
}

// The owner's write bit is the one Windows can keep: the read-only flag.
int win_fchmod(int fd, mode_t mode) {
  t_code = 0;
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(handle_of(fd), FileBasicInfo, &info, sizeof info)) return failed_last();
  const DWORD before = info.FileAttributes;
  info.FileAttributes = (mode & 0200) != 0 ? (before & ~FILE_ATTRIBUTE_READONLY) : (before | FILE_ATTRIBUTE_READONLY);
  if (info.FileAttributes == before) return 0;
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // 0 would mean "unchanged"
  // Zero times mean "unchanged" too.
  info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
  info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(handle_of(fd), FileBasicInfo, &info, sizeof info)) return failed_last();
  return 0;
}

}  // namespace

Syscalls real_syscalls() {
  return Syscalls{win_open,     win_openat,  win_write,     win_pread,      win_pwrite,
                  win_ftruncate, win_fstatat, win_close,    win_fsync,      win_rename,
                  win_renameat, win_mkdirat, win_unlinkat, win_symlinkat, win_readlinkat,
                  win_fchmod};
}

std::unexpected<Error> call_failure() {
  // A replaced table entry sets only errno; the Win32 code belongs to the
  // failure only when errno is still the one recorded with it.
  const int now = errno;
  const DWORD code = std::exchange(t_code, 0);
  if (code != 0 && now == t_errno) return fail(win32::error_for(code));
  return os_failure(now);
}

std::string path_text(const std::filesystem::path& path) { return win32::narrow(path.native()); }
std::filesystem::path text_path(const std::string& text) { return std::filesystem::path(win32::widen(text)); }

}  // namespace quarnel::sys::detail

namespace quarnel::sys {

Result<std::vector<DirEntry>> list_dir(int dir, const char* path) {
  std::wstring pattern;
  detail::t_code = 0;
  // "." is the folder itself; the long-path form takes no dot components.
  const char* folder = std::string_view(path) == "." ? "" : path;
  if (!detail::resolve(dir, folder, pattern)) return detail::call_failure();
  // The folder itself must not be a link to one, as O_NOFOLLOW has it.
  const DWORD self = ::GetFileAttributesW(pattern.c_str());
  if (self == INVALID_FILE_ATTRIBUTES) return fail(win32::error_for(::GetLastError()));
  if ((self & FILE_ATTRIBUTE_DIRECTORY) == 0 || (self & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return os_failure(ENOTDIR);
  }
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  const HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::error_for(::GetLastError()));
  std::vector<DirEntry> out;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD a = found.dwFileAttributes;
    const auto kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && found.dwReserved0 == IO_REPARSE_TAG_SYMLINK
                          ? DirEntry::Type::Link
                      : (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? DirEntry::Type::Dir
                                                            : DirEntry::Type::File;
    out.push_back({win32::narrow(name), kind});
  } while (::FindNextFileW(h, &found));
  const DWORD code = ::GetLastError();
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return fail(win32::error_for(code));
  return out;
}

}  // namespace quarnel::sys
