// The system-call seam's Windows form under Wine: UTF-16 and long paths,
// positioned I/O, replacing by rename over read-only and held-open files,
// errors with their Win32 codes, the mapped reader and the digest library.
#include <windows.h>
#include <shellapi.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "platform/command_line.hpp"
#include "support/files.hpp"
#include "sys/io.hpp"
#include "sys/mapped_file.hpp"
#include "sys/os_error.hpp"
#include "sys/md5.hpp"
#include "sys/sha256.hpp"
#include "sys/win32.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarnel;
using testsupport::TempDir;

std::string text_of(const fs::path& path) {
  auto fd = sys::open_fd(path, O_RDONLY);
  if (!fd) return "<" + fd.error().text + ">";
  std::string out(1 << 16, '\0');
  auto n = sys::pread_all(fd->get(), out, 0);
  if (!n) return "<" + n.error().text + ">";
  out.resize(*n);
  return out;
}

fs::path utf8_path(std::string_view utf8) {
  return fs::path(sys::win32::widen(utf8));
}

TEST(WindowsFiles, NamesAreUtf8AndLongPathsWork) {
  TempDir tmp;
  // Non-ASCII names travel as UTF-8 in the seam and UTF-16 in Win32.
  const fs::path named = tmp.path() / utf8_path("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt");
  ASSERT_TRUE(sys::replace_file(named, "bonjour"));
  EXPECT_TRUE(fs::exists(named));
  EXPECT_EQ(text_of(named), "bonjour");

  // A folder chain far beyond MAX_PATH: only the prefixed form reaches it.
  fs::path deep = tmp.path();
  for (int i = 0; i < 6; ++i) {
    deep /= std::string(60, static_cast<char>('a' + i));
    const std::wstring wide = sys::win32::file_api_path(sys::win32::narrow(deep.native()));
    ASSERT_TRUE(::CreateDirectoryW(wide.c_str(), nullptr)) << ::GetLastError();
  }
  const fs::path file = deep / "data.pak";
  ASSERT_GT(file.native().size(), 300u);
  ASSERT_TRUE(sys::replace_file(file, "first"));
  ASSERT_TRUE(sys::replace_file(file, "second"));
  EXPECT_EQ(text_of(file), "second");
  auto st = sys::stat_at(AT_FDCWD, sys::win32::narrow(file.native()).c_str());
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_size, 6);
  ASSERT_TRUE(sys::rename_path(file, deep / "moved.pak"));
  EXPECT_EQ(text_of(deep / "moved.pak"), "second");
}

TEST(WindowsFiles, PositionedIoBeyondFourGiBAndTruncate) {
  TempDir tmp;
  const fs::path path = tmp / "sparse.bin";
  auto fd = sys::open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(fd) << fd.error();
  const std::uint64_t high_offset = (5ull << 30) + 3;  // the offset's high half matters
  ASSERT_TRUE(sys::pwrite_all(fd->get(), "tail", high_offset));
  ASSERT_TRUE(sys::pwrite_all(fd->get(), "head", 0));
  char got[8] = {};
  auto n = sys::pread_all(fd->get(), std::span(got, 8), high_offset);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4u);  // short only at the end of the file
  EXPECT_EQ(std::string(got, 4), "tail");
  ASSERT_TRUE(sys::truncate_fd(fd->get(), 2));
  ASSERT_TRUE(sys::fsync_fd(fd->get()));
  auto st = sys::stat_at(fd->get(), "", AT_EMPTY_PATH);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->st_size, 2);
  n = sys::pread_all(fd->get(), std::span(got, 8), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(got, *n), "he");
  ASSERT_TRUE(sys::close_fd(*fd));
}

TEST(WindowsFiles, RelativeToAFolderDescriptor) {
  TempDir tmp;
  fs::create_directories(tmp / "game" / "data");
  auto dir = sys::open_fd(tmp / "game", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir) << dir.error();
  auto fd = sys::open_at(dir->get(), "data/a.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(sys::write_all(fd->get(), "payload"));
  ASSERT_TRUE(sys::close_fd(*fd));
  auto st = sys::stat_at(dir->get(), "data/a.bin");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->st_size, 7);
  ASSERT_TRUE(sys::rename_at(dir->get(), "data/a.bin", dir->get(), "b.bin"));
  EXPECT_EQ(text_of(tmp / "game" / "b.bin"), "payload");
  // A file is not a folder.
  auto not_dir = sys::open_fd(tmp / "game" / "b.bin", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().os_errno, ENOTDIR);
}

TEST(WindowsFiles, FoldersListingsAndTheReadOnlyFlag) {
  TempDir tmp;
  auto dir = sys::open_fd(tmp.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir) << dir.error();
  ASSERT_TRUE(sys::mkdir_at(dir->get(), "d\xc3\xa9"));
  EXPECT_EQ(sys::mkdir_at(dir->get(), "d\xc3\xa9").error().os_errno, EEXIST);
  auto fd = sys::open_at(dir->get(), "f.bin", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(fd) << fd.error();
  // Without the owner's write bit the file becomes read-only, and back.
  ASSERT_TRUE(sys::chmod_fd(fd->get(), 0444));
  EXPECT_EQ(sys::stat_at(dir->get(), "f.bin")->st_mode & 0200, 0u);
  ASSERT_TRUE(sys::chmod_fd(fd->get(), 0644));
  EXPECT_NE(sys::stat_at(dir->get(), "f.bin")->st_mode & 0200, 0u);
  ASSERT_TRUE(sys::chmod_fd(fd->get(), 0444));
  ASSERT_TRUE(sys::close_fd(*fd));

  auto listing = sys::list_dir(dir->get(), ".");
  ASSERT_TRUE(listing) << listing.error();
  std::map<std::string, sys::DirEntry::Type> seen;
  for (const auto& e : *listing) seen[e.name] = e.type;
  using T = sys::DirEntry::Type;
  EXPECT_EQ(seen, (std::map<std::string, T>{{"d\xc3\xa9", T::Dir}, {"f.bin", T::File}}));
  EXPECT_EQ(sys::list_dir(dir->get(), "f.bin").error().os_errno, ENOTDIR);

  // Links are refused rather than half made; nothing reads as one.
  EXPECT_EQ(sys::symlink_at("f.bin", dir->get(), "link").error().os_errno, ENOTSUP);
  EXPECT_EQ(sys::readlink_at(dir->get(), "f.bin").error().os_errno, EINVAL);

  // A read-only file is removed as unlink(2) would; a folder needs AT_REMOVEDIR.
  ASSERT_TRUE(sys::unlink_at(dir->get(), "f.bin"));
  EXPECT_FALSE(sys::unlink_at(dir->get(), "d\xc3\xa9"));
  ASSERT_TRUE(sys::unlink_at(dir->get(), "d\xc3\xa9", AT_REMOVEDIR));
  EXPECT_TRUE(sys::list_dir(dir->get(), ".")->empty());
}

TEST(WindowsFiles, FailuresCarryTheWin32CodeAndAnErrnoKind) {
  TempDir tmp;
  struct Case {
    fs::path path;
    int flags;
    int errnum;
    const char* code;
  } cases[] = {
      {tmp / "missing.txt", O_RDONLY, ENOENT, "(os error 2)"},
      {tmp / "no" / "such" / "dir.txt", O_RDONLY, ENOENT, "(os error 3)"},
  };
  for (const auto& c : cases) {
    auto fd = sys::open_fd(c.path, c.flags);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error().kind, ErrorKind::LocalIo);
    EXPECT_EQ(fd.error().os_errno, c.errnum) << fd.error();
    EXPECT_TRUE(fd.error().text.ends_with(c.code)) << fd.error();
  }
  testsupport::write_file(tmp / "there.txt", "x");
  auto again = sys::open_fd(tmp / "there.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_errno, EEXIST) << again.error();
  EXPECT_TRUE(again.error().text.ends_with("(os error 80)")) << again.error();
}

// A test's fault keeps its errno text: no stale Win32 code is attached.
TEST(WindowsFiles, ReplacedCallsReportTheirOwnErrno) {
  TempDir tmp;
  (void)sys::open_fd(tmp / "missing", O_RDONLY);  // leaves a real failure behind
  auto& table = sys::syscalls();
  const auto real_write = table.write;
  table.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  auto done = sys::replace_file(tmp / "out.bin", "data");
  table.write = real_write;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().os_errno, ENOSPC);
  EXPECT_EQ(done.error().text, os_error_text(ENOSPC));
  EXPECT_FALSE(fs::exists(tmp / "out.bin"));
  for (const auto& entry : fs::directory_iterator(tmp.path())) ADD_FAILURE() << entry.path();
}

TEST(WindowsFiles, ReplacesAReadOnlyFile) {
  TempDir tmp;
  const fs::path target = tmp / "game.exe";
  auto fd = sys::open_fd(target, O_WRONLY | O_CREAT | O_EXCL, 0444);
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(sys::write_all(fd->get(), "old"));
  ASSERT_TRUE(sys::close_fd(*fd));
  ASSERT_NE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(sys::replace_file(target, "new"));
  EXPECT_EQ(text_of(target), "new");
}

// The running game holds its files open without delete sharing: a replace
// fails with the system's reason after a short wait, and both the player's
// file and the new one are left as they were.
TEST(WindowsFiles, AFileHeldOpenIsNotReplacedAndNotLost) {
  TempDir tmp;
  const fs::path target = tmp / "game.exe";
  const fs::path incoming = tmp / "game.exe.new";
  testsupport::write_file(target, "running");
  testsupport::write_file(incoming, "update");
  HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto moved = sys::rename_path(incoming, target);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, ErrorKind::LocalIo);
  EXPECT_EQ(moved.error().os_errno, EACCES) << moved.error();
  EXPECT_EQ(testsupport::read_file(target), "running");
  EXPECT_EQ(testsupport::read_file(incoming), "update");

  // Let go within the retry window: the replace then goes through.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::CloseHandle(held);
  });
  auto retried = sys::rename_path(incoming, target);
  release.join();
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(testsupport::read_file(target), "update");
  EXPECT_FALSE(fs::exists(incoming));
}

TEST(WindowsFiles, MappedFileReadsWholeFiles) {
  TempDir tmp;
  const std::string data = testsupport::random_bytes(300 * 1024, 3);
  testsupport::write_file(tmp / "records.bin", data);
  testsupport::write_file(tmp / "empty.bin", "");
  auto mapped = sys::MappedFile::open(tmp / "records.bin");
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_EQ(mapped->view(), data);
  auto empty = sys::MappedFile::open(tmp / "empty.bin");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->view().empty());
  auto folder = sys::MappedFile::open(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "not a regular file");
}

// The stat result carries what identifies a file on Windows (volume serial
// and 64-bit file index) and its times to 100 ns, which the stat cache
// compares; the C runtime's own fields cannot hold them.
TEST(WindowsFiles, StatCarriesTheFileIdentityAndExactTimes) {
  TempDir t;
  const fs::path a = t / "a.bin";
  const fs::path b = t / "b.bin";
  testsupport::write_file(a, "alpha");
  testsupport::write_file(b, "bravo");
  auto id = [](const fs::path& p) {
    auto st = sys::stat_at(AT_FDCWD, sys::path_text(p).c_str());
    EXPECT_TRUE(st) << p;
    return st ? sys::identity_of(*st) : sys::FileIdentity{};
  };
  const auto ia = id(a);
  const auto ib = id(b);
  EXPECT_EQ(ia.device, ib.device);
  EXPECT_NE(ia.device, 0u);
  EXPECT_NE(ia.inode, ib.inode);
  {
    auto fd = sys::open_fd(a, O_RDONLY);
    ASSERT_TRUE(fd);
    auto same = sys::stat_at(fd->get(), "", AT_EMPTY_PATH);
    ASSERT_TRUE(same);
    EXPECT_EQ(sys::identity_of(*same).inode, ia.inode);
    EXPECT_EQ(sys::identity_of(*same).mtime_ns, ia.mtime_ns);
  }

  // A last-write time set to the 100 ns reads back to the 100 ns.
  const std::int64_t unix_ns = 1'700'000'000LL * 1'000'000'000 + 123'456'700;
  {
    const HANDLE h = ::CreateFileW(a.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::uint64_t ticks = static_cast<std::uint64_t>(unix_ns / 100) + 116444736000000000ULL;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
    ::CloseHandle(h);
  }
  const auto set = id(a);
  EXPECT_EQ(set.mtime_ns, unix_ns);

  // A write that leaves size and last-write time as they were still moves
  // the change time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    const HANDLE h = ::CreateFileW(a.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    EXPECT_TRUE(::WriteFile(h, "ALPHA", 5, &done, nullptr));
    const std::uint64_t ticks = static_cast<std::uint64_t>(unix_ns / 100) + 116444736000000000ULL;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
    ::CloseHandle(h);
  }
  const auto rewritten = id(a);
  EXPECT_EQ(rewritten.mtime_ns, unix_ns);
  EXPECT_EQ(rewritten.inode, ia.inode);
  EXPECT_GT(rewritten.ctime_ns, set.ctime_ns);

  // Replaced by another file: the name now has the other's identity.
  ASSERT_TRUE(sys::rename_path(b, a));
  EXPECT_EQ(id(a).inode, ib.inode);
}

TEST(WindowsDigest, Sha256FromLibgcrypt) {
  auto hex = [](const sys::Sha256& d) {
    std::string out;
    for (auto byte : d) out += fmt::format("{:02x}", byte);
    return out;
  };
  EXPECT_EQ(hex(sys::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sys::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(WindowsDigest, Md5FromLibgcrypt) {
  struct Case {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    Md5 md5;
    // Fed in uneven pieces, as downloads arrive.
    for (std::size_t at = 0; at < c.data.size(); at += 4093) {
      md5.update(std::string_view(c.data).substr(at, 4093));
    }
    auto hex = md5.finish();
    ASSERT_TRUE(hex) << hex.error();
    EXPECT_EQ(*hex, c.hex);
    BackgroundMd5 background;
    background.update(c.data);
    auto hex2 = background.finish();
    ASSERT_TRUE(hex2) << hex2.error();
    EXPECT_EQ(*hex2, c.hex);
  }
}

// The system's own splitter takes the line apart into the same arguments.
TEST(WindowsCommandLine, CommandLineToArgvWAgrees) {
  const std::vector<std::string> arguments = {
      "plain", "", "with space", "C:\\Program Files\\Game\\", "say \"hi\"", "a\\\\\"b", "\\",
      "unicode \xc3\xa9t\xc3\xa9",
  };
  const std::string line = game::windows_command_line("C:\\Games\\Q R\\game.exe", arguments);
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(sys::win32::widen(line).c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < argc; ++i) got.push_back(sys::win32::narrow(argv[i]));
  ::LocalFree(argv);
  ASSERT_EQ(got.size(), arguments.size() + 1) << line;
  EXPECT_EQ(got[0], "C:\\Games\\Q R\\game.exe");
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), arguments) << line;
}

}  // namespace
