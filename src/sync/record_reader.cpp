/*
 * Sorts the parser's events by a depth count and the name of the current root member. Scalars at
 * depth 1 set fields of the record, strings at depth 2 fill the executables, and an array at depth
 * 3 inside "files" is gathered as one row. A row enters the cache when its closing bracket arrives
 * and its eight fields check out. parse_install_record runs the parser once, then takes the
 * result, which uses the reader up.
 */
#include "record_reader.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace quarnel {

namespace {

// One scalar of a file entry, as it came.
using Field = std::variant<std::monostate, std::string, std::uint64_t, std::int64_t>;
constexpr std::size_t kEntryFields = 8;  // path, md5, size, mtime, ctime, device, inode, mode

// A member or row of an unexpected kind is passed over without stopping the parse. Broken JSON, a
// root that is not an object and the lack of a usable version yield nothing.
class RecordReader : public nlohmann::json_sax<Json> {
 public:
  // Null, like a boolean, float or binary, becomes an empty Field: it matches no expected type but
  // still counts, so later fields of a row keep their places.
  bool null() override { return scalar(Field{}); }
  bool boolean(bool) override { return scalar(Field{}); }
  // The parser reports a number as signed only when it is negative.
  bool number_integer(number_integer_t v) override { return scalar(Field{static_cast<std::int64_t>(v)}); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Field{static_cast<std::uint64_t>(v)}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Field{}); }
  bool string(string_t& v) override { return scalar(Field{std::move(v)}); }
  bool binary(binary_t&) override { return scalar(Field{}); }
  bool key(string_t& k) override {
    // Keys of deeper objects are ignored, so key_ still names the root member while its value is
    // read.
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
    // The cache is given whole or not at all: without its folder, time or file list, the record
    // still comes back, with no cache.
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
      entry_ok_ = array;
      fields_ = 0;
    } else if (depth_ > 3 && in_files()) {
      // A container inside a row spoils that row; the next one starts afresh.
      entry_ok_ = false;
    }
    return true;
  }
  bool close() {
    // Tested before the depth drops, while 3 still means the end of a row. Seven fields or nine
    // fail the count.
    if (depth_ == 3 && in_files() && entry_ok_ && fields_ == kEntryFields) take_entry();
    --depth_;
    return true;
  }
  bool in_files() const { return key_ == "files" && files_seen_; }

  bool scalar(Field v) {
    if (depth_ == 1) {
      if (key_ == "version") {
        // -1, 1.0 and 4294967296 do not set the version.
        if (auto* u = std::get_if<std::uint64_t>(&v); u && *u <= UINT32_MAX) version_ = static_cast<std::uint32_t>(*u);
      } else if (key_ == "installation") {
        if (auto* s = std::get_if<std::string>(&v)) installation_ = std::move(*s);
      } else if (key_ == "manifest") {
        if (auto* s = std::get_if<std::string>(&v)) record_.manifest_digest = std::move(*s);
      } else if (key_ == "stats_taken_at") {
        if (auto* u = std::get_if<std::uint64_t>(&v); u && *u <= INT64_MAX) taken_at_ = static_cast<std::int64_t>(*u);
        if (auto* i = std::get_if<std::int64_t>(&v)) taken_at_ = *i;
      }
    } else if (depth_ == 2 && key_ == "executables") {
      if (auto* s = std::get_if<std::string>(&v)) record_.executables.push_back(std::move(*s));
    } else if (depth_ == 3 && in_files() && entry_ok_) {
      // Beyond the eighth field nothing is stored, but the count goes on so that close() sees an
      // overlong row.
      if (fields_ < kEntryFields) {
        values_[fields_] = std::move(v);
      }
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
  // Called once all eight values are overwritten, so nothing of an earlier row remains. A bad
  // field drops this row alone; a path listed twice keeps its last good row.
  void take_entry() {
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
  bool entry_ok_ = false;
  std::size_t fields_ = 0;
  std::array<Field, kEntryFields> values_;
  InstallRecord record_;
  StatCache cache_;
};

}  // namespace

std::optional<InstallRecord> parse_install_record(std::string_view text) {
  RecordReader reader;
  // Text left over after the root value fails the parse too.
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return std::move(reader).result();
}

}  // namespace quarnel
