#include "record_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <utility>
#include <variant>

#include "sys/utf8.hpp"

namespace quarnel {

namespace {

// [path, md5, size, mtime, ctime, device, inode, mode]
constexpr std::size_t kRowFields = 8;

// ---------------------------------------------------------------- writing

void append_string(std::string& text, std::string_view s) {
  // Paths and digests are nearly always printable ASCII with nothing to
  // escape, and then the JSON string is the text in quotes; building a JSON
  // value for each of a large client's rows cost more than the rest of the
  // record's writing.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    text += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  text += '"';
  text += s;
  text += '"';
}

// A record of a large client lists tens of thousands of files, and a document
// tree of them costs many times the text: the text is written straight out.
void append_rows(std::string& text, const StatCache& cache) {
  text.reserve(text.size() + cache.files.size() * 160);
  // Sorted by path: files of one directory follow each other, which is the
  // order the quick start check looks them up in.
  std::vector<const std::pair<const std::string, KnownFile>*> sorted;
  sorted.reserve(cache.files.size());
  for (const auto& entry : cache.files) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  text += R"("files":[)";
  bool first = true;
  for (const auto* entry : sorted) {
    const FileStat& s = entry->second.stat;
    if (!first) text += ',';
    first = false;
    text += '[';
    append_string(text, entry->first);
    text += ',';
    append_string(text, entry->second.hash);
    fmt::format_to(std::back_inserter(text), ",{},{},{},{},{},{}]", s.size, s.mtime_ns, s.ctime_ns,
                   s.device, s.inode, s.mode);
  }
  text += ']';
}

// ---------------------------------------------------------------- full reading

// One scalar of a row, as it came.
using Field = std::variant<std::monostate, std::string, std::uint64_t, std::int64_t>;

// Reads the record without building a document tree (see append_rows). Takes
// what it understands and passes over the rest, so records of older and newer
// launchers read; a malformed row leaves only that file out of the cache.
class RecordReader : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Field{}); }
  bool boolean(bool) override { return scalar(Field{}); }
  bool number_integer(number_integer_t v) override { return scalar(Field{static_cast<std::int64_t>(v)}); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Field{static_cast<std::uint64_t>(v)}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Field{}); }
  bool string(string_t& v) override { return scalar(Field{std::move(v)}); }
  bool binary(binary_t&) override { return scalar(Field{}); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<InstallRecord> result() && {
    if (!root_object_ || !version_) return std::nullopt;
    record_.version = *version_;
    if (installation_ && taken_at_ && files_seen_) {
      cache_.installation = std::move(*installation_);
      cache_.version = *version_;
      cache_.taken_at_ns = *taken_at_;
      record_.cache = std::move(cache_);
    }
    return std::move(record_);
  }

 private:
  bool open(bool array) {
    if (depth_ == 0) root_object_ = !array;
    ++depth_;
    if (depth_ == 2 && array && key_ == "files") files_seen_ = true;
    if (depth_ == 3 && in_files()) {
      row_ok_ = array;
      fields_ = 0;
    } else if (depth_ > 3 && in_files()) {
      row_ok_ = false;
    }
    return true;
  }
  bool close() {
    if (depth_ == 3 && in_files() && row_ok_ && fields_ == kRowFields) take_row();
    --depth_;
    return true;
  }
  bool in_files() const { return key_ == "files" && files_seen_; }

  bool scalar(Field v) {
    if (depth_ == 1) {
      if (key_ == "version") {
        if (auto* u = std::get_if<std::uint64_t>(&v); u && *u <= UINT32_MAX) version_ = static_cast<std::uint32_t>(*u);
      } else if (key_ == "installation") {
        if (auto* s = std::get_if<std::string>(&v)) installation_ = std::move(*s);
      } else if (key_ == "manifest") {
        if (auto* s = std::get_if<std::string>(&v)) record_.manifest_digest = std::move(*s);
      } else if (key_ == "stats_taken_at") {
        if (auto t = as_signed(v)) taken_at_ = t;
      }
    } else if (depth_ == 2 && key_ == "executables") {
      if (auto* s = std::get_if<std::string>(&v)) record_.executables.push_back(std::move(*s));
    } else if (depth_ == 3 && in_files() && row_ok_) {
      if (fields_ < kRowFields) values_[fields_] = std::move(v);
      ++fields_;
    }
    return true;
  }

  // Signed fields may come as either kind of integer.
  static std::optional<std::int64_t> as_signed(const Field& f) {
    if (auto* i = std::get_if<std::int64_t>(&f)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&f); u && *u <= INT64_MAX) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  void take_row() {
    auto* path = std::get_if<std::string>(&values_[0]);
    auto* hash = std::get_if<std::string>(&values_[1]);
    auto* size = std::get_if<std::uint64_t>(&values_[2]);
    auto mtime = as_signed(values_[3]);
    auto ctime = as_signed(values_[4]);
    auto* device = std::get_if<std::uint64_t>(&values_[5]);
    auto* inode = std::get_if<std::uint64_t>(&values_[6]);
    auto* mode = std::get_if<std::uint64_t>(&values_[7]);
    if (!path || !hash || !size || !mtime || !ctime || !device || !inode || !mode || *mode > UINT32_MAX) return;
    FileStat s{*device, *inode, *size, *mtime, *ctime, static_cast<std::uint32_t>(*mode)};
    cache_.files.insert_or_assign(std::move(*path), KnownFile{s, std::move(*hash)});
  }

  int depth_ = 0;
  bool root_object_ = false;
  std::string key_;  // the root member being read
  std::optional<std::uint32_t> version_;
  std::optional<std::string> installation_;
  std::optional<std::int64_t> taken_at_;
  bool files_seen_ = false;
  bool row_ok_ = false;
  std::size_t fields_ = 0;
  std::array<Field, kRowFields> values_;
  InstallRecord record_;
  StatCache cache_;
};

// ---------------------------------------------------------------- quick scan

// Reads only what the writer writes, by hand. Where the full reader would
// read something else from the same text (an escape, JSON it rejects, a
// member or row it would take twice), this one gives up instead.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<record_format::ScannedRecord> record() {
    record_format::ScannedRecord out;
    unsigned seen = 0;
    if (!take('{')) return std::nullopt;
    do {
      auto key = string();
      if (!key || !take(':')) return std::nullopt;
      const unsigned bit = member_bit(*key);
      if (bit == 0 || (seen & bit)) return std::nullopt;
      seen |= bit;
      if (!member(bit, out)) return std::nullopt;
    } while (take(','));
    if (!take('}')) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    if ((seen & kRequired) != kRequired) return std::nullopt;
    return out;
  }

 private:
  enum : unsigned {
    kVersion = 1,
    kExecutables = 2,
    kInstallation = 4,
    kManifest = 8,
    kManifestFiles = 16,
    kTakenAt = 32,
    kFiles = 64,
    kRequired = kVersion | kInstallation | kTakenAt | kFiles,
  };
  static unsigned member_bit(std::string_view key) {
    if (key == "version") return kVersion;
    if (key == "executables") return kExecutables;
    if (key == "installation") return kInstallation;
    if (key == "manifest") return kManifest;
    if (key == "manifest_files") return kManifestFiles;
    if (key == "stats_taken_at") return kTakenAt;
    if (key == "files") return kFiles;
    return 0;
  }
  bool member(unsigned bit, record_format::ScannedRecord& out) {
    switch (bit) {
      case kVersion: {
        auto v = number<std::uint64_t>();
        if (!v || *v > UINT32_MAX) return false;
        out.version = static_cast<std::uint32_t>(*v);
        return true;
      }
      case kExecutables: return strings(out.executables);
      case kInstallation: return assign(string(), out.installation);
      case kManifest: return assign(string(), out.manifest);
      case kManifestFiles: return (out.manifest_files = number<std::uint64_t>()).has_value();
      case kTakenAt: return assign(number<std::int64_t>(), out.taken_at_ns);
      case kFiles: return rows(out.files);
    }
    return false;
  }
  template <class T, class U>
  static bool assign(std::optional<T> v, U& to) {
    if (!v) return false;
    to = *v;
    return true;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string without escapes; bytes beyond ASCII must be well-formed UTF-8,
  // as the full reader demands.
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const char* start = p_;
    bool ascii = true;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '\\' || c < 0x20) return std::nullopt;
      ascii &= c < 0x80;
      ++p_;
    }
    if (p_ == end_) return std::nullopt;
    std::string_view s(start, static_cast<std::size_t>(p_++ - start));
    if (!ascii && !is_valid_utf8(s)) return std::nullopt;
    return s;
  }
  // An integer as JSON spells one: no sign but a leading minus (and that
  // only for signed fields), no leading zero, no fraction or exponent.
  template <class T>
  std::optional<T> number() {
    skip_space();
    const char* start = p_;
    const char* digits = p_ != end_ && *p_ == '-' ? p_ + 1 : p_;
    if (digits != p_ && !std::numeric_limits<T>::is_signed) return std::nullopt;
    if (digits == end_ || *digits < '0' || *digits > '9') return std::nullopt;
    const char* after = digits + 1;
    if (*digits != '0') {
      while (after != end_ && *after >= '0' && *after <= '9') ++after;
    }
    if (after != end_ && (*after == '.' || *after == 'e' || *after == 'E' || (*after >= '0' && *after <= '9'))) {
      return std::nullopt;
    }
    T value{};
    auto [next, ec] = std::from_chars(start, after, value);
    if (ec != std::errc() || next != after) return std::nullopt;
    p_ = after;
    return value;
  }
  bool strings(std::vector<std::string_view>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      auto s = string();
      if (!s) return false;
      out.push_back(*s);
    } while (take(','));
    return take(']');
  }
  bool rows(std::vector<record_format::ScannedRow>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      record_format::ScannedRow row;
      auto path = take('[') ? string() : std::nullopt;
      auto hash = path && take(',') ? string() : std::nullopt;
      auto size = hash && take(',') ? number<std::uint64_t>() : std::nullopt;
      auto mtime = size && take(',') ? number<std::int64_t>() : std::nullopt;
      auto ctime = mtime && take(',') ? number<std::int64_t>() : std::nullopt;
      auto device = ctime && take(',') ? number<std::uint64_t>() : std::nullopt;
      auto inode = device && take(',') ? number<std::uint64_t>() : std::nullopt;
      auto mode = inode && take(',') ? number<std::uint32_t>() : std::nullopt;
      if (!mode || !take(']')) return false;
      // The writer sorts and never repeats a path. A repeated row would count
      // towards the manifest's number of files in place of one not listed.
      if (!out.empty() && !(out.back().path < *path)) return false;
      row.path = *path;
      row.hash = *hash;
      row.stat = FileStat{*device, *inode, *size, *mtime, *ctime, *mode};
      out.push_back(row);
    } while (take(','));
    return take(']');
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<InstallRecord> parse_install_record(std::string_view text) {
  RecordReader reader;
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return std::move(reader).result();
}

namespace record_format {

std::string text_of(const InstallRecord& record) {
  // Members in the order a sorted JSON object had them when the head was
  // written as one, so records stay byte for byte what they were.
  std::string text = "{\"executables\":[";
  for (std::size_t i = 0; i < record.executables.size(); ++i) {
    if (i) text += ',';
    append_string(text, record.executables[i]);
  }
  text += ']';
  const StatCache* cache = record.cache ? &*record.cache : nullptr;
  if (cache) {
    text += ",\"installation\":";
    append_string(text, cache->installation);
  }
  if (cache && !record.manifest_digest.empty()) {
    text += ",\"manifest\":";
    append_string(text, record.manifest_digest);
    fmt::format_to(std::back_inserter(text), ",\"manifest_files\":{}", cache->files.size());
  }
  if (cache) fmt::format_to(std::back_inserter(text), ",\"stats_taken_at\":{}", cache->taken_at_ns);
  fmt::format_to(std::back_inserter(text), ",\"version\":{}", record.version);
  if (cache) {
    text += ',';
    append_rows(text, *cache);
  }
  text += "}\n";
  return text;
}

std::optional<ScannedRecord> scan(std::string_view text) { return Scanner(text).record(); }

}  // namespace record_format

}  // namespace quarnel
