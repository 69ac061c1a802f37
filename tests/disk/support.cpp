/*
 * Gives the disk tests their scratch directories, shell access and file helpers, and turns trees
 * and archives into values a test can compare. Shell commands go through run or capture, with
 * paths passed through quote first. python_zip builds a script from hex text, stores it with
 * write_file and runs it, while snapshot reads a finished tree back through read_file.
 */
#include "support.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace disktest {

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so the template must be a writable string and
  // path_ is taken from it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "quarnel-disk-test.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo permission changes made by tests so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A directory gets its owner bits back before the iterator steps into it, otherwise a locked
    // one could not be listed. Links are skipped because changing permissions follows them and
    // could alter a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

bool have_tool(const std::string& name) {
  return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell killed by a signal has no exit code, so it gives -1 here, while a command ending with
  // `exit 3` gives 3.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string quote(const fs::path& p) {
  std::string s = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      s += "'\\''";
    } else {
      s += c;
    }
  }
  return s + "'";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view data) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string md5_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Takes the low eight bits of one draw per byte. The engine's sequence is fixed by the C++
  // standard, so a seed gives the same bytes everywhere.
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

namespace {
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would index before the digit table for bytes from
  // 0x80 up.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
}  // namespace

void python_zip(const fs::path& archive, const std::vector<PyEntry>& entries) {
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "def add(name, data, mode, deflate):\n"
      "    i = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8', 'surrogateescape'))\n"
      "    i.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED\n"
      "    if mode:\n"
      "        i.create_system = 3\n"
      "        i.external_attr = mode << 16\n"
      "    else:\n"
      "        i.create_system = 0\n"
      "        i.external_attr = 0x10 if i.filename.endswith('/') else 0\n"
      "    z.writestr(i, bytes.fromhex(data))\n";
  for (const auto& e : entries) {
    // Hex keeps quotes and newlines in names or data from breaking the Python source. The mode is
    // written in decimal, so 0100644 becomes 33188.
    script += "add('" + hex(e.name) + "', '" + hex(e.data) + "', " + std::to_string(e.mode) + ", " +
              (e.deflate ? "True" : "False") + ")\n";
  }
  script += "z.close()\n";
  fs::path py = archive;
  py += ".py";
  write_file(py, script);
  if (run("/usr/bin/python3 -W ignore " + quote(py) + " " + quote(archive)) != 0) {
    throw std::runtime_error("python zipfile failed");
  }
  fs::remove(py);
}

std::map<std::string, Node> snapshot(const fs::path& root) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    struct stat st;
    // lstat describes a link itself, so a link is recorded by its target text and not by what it
    // points to.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = Node{Node::kLink, fs::read_symlink(it->path()).string(), 0};
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = Node{Node::kDir, "", static_cast<unsigned>(st.st_mode & 07777)};
    } else {
      out[rel] = Node{Node::kFile, read_file(it->path()), static_cast<unsigned>(st.st_mode & 07777)};
    }
  }
  return out;
}

}  // namespace disktest
