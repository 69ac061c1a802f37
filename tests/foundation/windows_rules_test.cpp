// Windows' rules that are plain text work: long path prefixes, command-line
// quoting and the names a release may hold. They run on every system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "sync/name_rules.hpp"
#include "sys/win_path.hpp"

namespace {

using quarnel::sync::NameRules;

TEST(ExtendedLengthForm, PrefixesOnlyLongAbsolutePaths) {
  const std::wstring deep = L"C:/Games/" + std::wstring(250, L'x') + L"/a.pak";
  const std::wstring share = L"\\\\server\\share\\" + std::wstring(250, L'y') + L"\\b";
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"C:/Games/a.pak", L"C:\\Games\\a.pak"},  // short: separators only
      {L"relative/" + std::wstring(300, L'r'), L"relative\\" + std::wstring(300, L'r')},
      {deep, L"\\\\?\\C:\\Games\\" + std::wstring(250, L'x') + L"\\a.pak"},
      {share, L"\\\\?\\UNC\\server\\share\\" + std::wstring(250, L'y') + L"\\b"},
      // Win32 resolves dot segments only without the prefix, so they are
      // resolved here; ".." never climbs above the drive.
      {L"C:\\a\\.\\b\\..\\" + std::wstring(250, L'z') + L"\\\\c",
       L"\\\\?\\C:\\a\\" + std::wstring(250, L'z') + L"\\c"},
      {L"C:\\..\\..\\" + std::wstring(250, L'w'), L"\\\\?\\C:\\" + std::wstring(250, L'w')},
      {L"\\\\?\\C:\\already/" + std::wstring(250, L'v'), L"\\\\?\\C:\\already\\" + std::wstring(250, L'v')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarnel::sys::extended_length_form(c.in), c.out)
        << std::string(c.in.begin(), c.in.begin() + 20);
  }
  // Exactly at the directory limit the prefix starts; one below, not.
  const std::wstring at = L"C:\\" + std::wstring(245, L'n');
  EXPECT_EQ(at.size(), 248u);
  EXPECT_TRUE(quarnel::sys::extended_length_form(at).starts_with(L"\\\\?\\"));
  const std::wstring below = L"C:\\" + std::wstring(244, L'n');
  EXPECT_FALSE(quarnel::sys::extended_length_form(below).starts_with(L"\\\\?\\"));
}

// How the C runtime splits a command line (CommandLineToArgvW's rules for
// the arguments after the program), written independently of the quoting.
std::vector<std::string> split_arguments(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, EveryArgumentComesBackWhole) {
  const std::vector<std::string> arguments = {
      "plain",
      "",
      "with space",
      "tab\there",
      "say \"hi\"",
      "C:\\Program Files\\Game\\",  // a trailing backslash must not eat the closing quote
      "C:\\no\\spaces\\",
      "\\\\server\\share",
      "a\\\\\"b",
      "\"",
      "\\",
      "--token=abc\\\"def",
      "unicode \xc3\xa9t\xc3\xa9",
  };
  const std::string line = quarnel::game::windows_command_line("C:\\Games\\Q\\game.exe", arguments);
  ASSERT_TRUE(line.starts_with("\"C:\\Games\\Q\\game.exe\" ")) << line;
  EXPECT_EQ(split_arguments(line.substr(line.find("\" ") + 2)), arguments) << line;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\\b\\", "a\\b\\"},  // no quotes around it: backslashes stay literal
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\\ b\\", "\"a\\ b\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quarnel::game::quote_windows_argument(c.in), c.out) << c.in;
}

TEST(NameRules, WindowsRefusesNamesItWouldChangeOrMisread) {
  struct Case {
    const char* path;
    const char* why;  // fragment of the refusal, or nullptr when the name is fine
  } cases[] = {
      {"data/textures.pak", nullptr},
      {"CONSOLE.txt", nullptr},  // only the exact device names are reserved
      {"data/COM10", nullptr},
      {"docs/.hidden", nullptr},
      {"a/CON", "reserved device name"},
      {"con.txt", "reserved device name"},
      {"sub/Nul.tar.gz", "reserved device name"},
      {"AUX", "reserved device name"},
      {"PRN .log", "reserved device name"},
      {"logs/COM1.log", "reserved device name"},
      {"lpt9", "reserved device name"},
      {"LPT\xc2\xb9", "reserved device name"},
      {"ends.", "ends with a dot or space"},
      {"dir /file", "ends with a dot or space"},
      {"save:stream", "character ':'"},
      {"C:/Windows/evil.dll", "character ':'"},
      {"a\\..\\..\\evil.dll", "character '\\'"},
      {"what?.txt", "'?'"},
      {"pipe|name", "'|'"},
      {"bell\x07", "control character"},
      {"del\x7f", "control character"},
  };
  for (const auto& c : cases) {
    const auto windows = quarnel::sync::name_refusal(c.path, NameRules::Windows);
    if (c.why == nullptr) {
      EXPECT_FALSE(windows) << c.path << ": " << *windows;
    } else {
      ASSERT_TRUE(windows) << c.path;
      EXPECT_NE(windows->find(c.why), std::string::npos) << *windows;
      EXPECT_TRUE(windows->starts_with(std::string("'") + c.path + "'")) << *windows;
    }
    // POSIX file systems hold every one of these names as written.
    EXPECT_FALSE(quarnel::sync::name_refusal(c.path, NameRules::Posix)) << c.path;
  }
}

TEST(NameRules, WindowsRefusesNamesThatDifferOnlyInCase) {
  struct Case {
    std::vector<std::string> paths;
    const char* collision;  // the refusal, or nullptr
  } cases[] = {
      {{"Readme.txt", "data/a.pak", "README.txt"}, "'Readme.txt' and 'README.txt' differ only in letter case"},
      {{"Data/a.pak", "data/b.pak"}, "'Data' and 'data' differ only in letter case"},
      {{"Data/", "Data/a.pak", "Data/b.pak"}, nullptr},  // one folder named the same way
      {{"a.pak", "b.pak", "A.PAK.bak"}, nullptr},
      {{"stra\xc3\x9f" "e", "STRASSE"}, nullptr},  // NTFS keeps these apart
      {{"\xc3\x84pfel", "\xc3\xa4pfel"}, "'\xc3\x84pfel' and '\xc3\xa4pfel' differ only in letter case"},
      {{"\xd0\x94", "\xd0\xb4"}, "'\xd0\x94' and '\xd0\xb4' differ only in letter case"},  // Cyrillic
      {{"bad\xc3", "BAD\xc3", "x\xe3"}, "'bad\xc3' and 'BAD\xc3' differ only in letter case"},  // cut sequences
      {{"\xc3", "\xe3"}, nullptr},  // raw bytes fold onto nothing
  };
  for (const auto& c : cases) {
    const auto got = quarnel::sync::case_collision(c.paths, NameRules::Windows);
    if (c.collision == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << c.paths.front();
      EXPECT_EQ(*got, c.collision);
    }
    EXPECT_FALSE(quarnel::sync::case_collision(c.paths, NameRules::Posix));
  }
}

}  // namespace
