#include "support.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ziptest {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quarnel-zip-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool have_tool(const std::string& name) {
  return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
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
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

ReadOutcome read_entry(const quarnel::zip::Archive& archive, std::size_t i, std::size_t chunk) {
  ReadOutcome out;
  auto reader = archive.open_entry(i);
  if (!reader) {
    out.error = reader.error();
    out.open_failed = true;
    return out;
  }
  std::vector<char> buf(chunk);
  while (true) {
    auto n = reader->read(buf.data(), buf.size());
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buf.data(), *n);
  }
}

std::map<std::string, Node> snapshot(const fs::path& root) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).generic_string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    unsigned mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = Node{Node::kLink, fs::read_symlink(p).string(), mode};
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = Node{Node::kDir, {}, mode};
    } else {
      out[rel] = Node{Node::kFile, read_file(p), mode};
    }
  }
  return out;
}

RawEntry stored(std::string name, std::string content) {
  RawEntry e;
  e.name = std::move(name);
  e.crc = crc32_of(content);
  e.uncompressed_size = content.size();
  e.data = std::move(content);
  return e;
}

namespace {
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
}  // namespace

Built build_zip(const std::vector<RawEntry>& entries, std::string_view comment) {
  Built b;
  for (const auto& e : entries) {
    b.local_offsets.push_back(b.bytes.size());
    std::string& s = b.bytes;
    put32(s, 0x04034b50);
    put16(s, 63);
    put16(s, e.flags);
    put16(s, e.method);
    put32(s, 0);  // time, date
    put32(s, e.crc);
    put32(s, static_cast<std::uint32_t>(e.data.size()));
    put32(s, static_cast<std::uint32_t>(e.uncompressed_size));
    put16(s, static_cast<std::uint32_t>(e.name.size()));
    put16(s, 0);
    s += e.name;
    s += e.data;
  }
  b.cd_offset = b.bytes.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    b.central_offsets.push_back(b.bytes.size());
    std::string& s = b.bytes;
    put32(s, 0x02014b50);
    put16(s, e.version_made_by);
    put16(s, 63);
    put16(s, e.flags);
    put16(s, e.method);
    put32(s, 0);
    put32(s, e.crc);
    put32(s, static_cast<std::uint32_t>(e.data.size()));
    put32(s, static_cast<std::uint32_t>(e.uncompressed_size));
    put16(s, static_cast<std::uint32_t>(e.name.size()));
    put16(s, 0);  // extra
    put16(s, 0);  // comment
    put16(s, 0);  // disk
    put16(s, 0);  // internal attributes
    put32(s, e.external_attributes);
    put32(s, static_cast<std::uint32_t>(b.local_offsets[i]));
    s += e.name;
  }
  std::size_t cd_size = b.bytes.size() - b.cd_offset;
  b.eocd_offset = b.bytes.size();
  std::string& s = b.bytes;
  put32(s, 0x06054b50);
  put16(s, 0);
  put16(s, 0);
  put16(s, static_cast<std::uint32_t>(entries.size()));
  put16(s, static_cast<std::uint32_t>(entries.size()));
  put32(s, static_cast<std::uint32_t>(cd_size));
  put32(s, static_cast<std::uint32_t>(b.cd_offset));
  put16(s, static_cast<std::uint32_t>(comment.size()));
  s += comment;
  return b;
}

}  // namespace ziptest
