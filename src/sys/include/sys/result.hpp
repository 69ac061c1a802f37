#pragma once
// Errors are values. A failure keeps the text the page or the operator reads
// (fixed templates wrapped layer by layer, exactly as they stand), and beside
// it what code needs to decide on: the kind of failure and, for the OS's own
// failures, the error number. Policies (retry or give up) read the kind,
// never the text.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarnel {

using Json = nlohmann::json;                // objects ordered by key, as the page sees them
using OrderedJson = nlohmann::ordered_json; // records whose members keep a fixed order

enum class ErrorKind {
  Other,             // nothing finer is known
  LocalIo,           // the OS refused a file or process operation; os_errno says why
  NetworkTransient,  // no answer, a broken or stalled body, a server error: may pass on retry
  NetworkPermanent,  // an answer that retrying will not change (404, a refused address)
  InvalidInput,      // a document, archive or argument that is malformed or inconsistent
  Refused,           // a rule of the launcher says no (permissions, a running game)
  Cancelled,         // the user or the process ended the work
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  int os_errno = 0;  // 0 when the failure is not the OS's

  // The same failure described one layer up: `prefix` + text, kind and
  // error number kept.
  Error wrapped(std::string_view prefix) const& { return {std::string(prefix) + text, kind, os_errno}; }
  Error wrapped(std::string_view prefix) && {
    text.insert(0, prefix);
    return std::move(*this);
  }
};

inline bool operator==(const Error& a, const Error& b) {
  return a.text == b.text && a.kind == b.kind && a.os_errno == b.os_errno;
}
inline bool operator==(const Error& error, std::string_view text) { return error.text == text; }
inline std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text; }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other, int os_errno = 0) {
  return std::unexpected<Error>(Error{std::move(text), kind, os_errno});
}

}  // namespace quarnel

// Formats as its text, so templates wrap an error as they would a string.
template <>
struct fmt::formatter<quarnel::Error> : fmt::formatter<std::string_view> {
  auto format(const quarnel::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text, ctx);
  }
};

// Propagates a failure to the caller, or yields the success value:
//   auto fd = QUARNEL_TRY(sys::open_fd(path, O_RDONLY));
// The caller must return a Result.
#define QUARNEL_TRY(...)                                                       \
  __extension__({                                                              \
    auto&& quarnel_try_result_ = (__VA_ARGS__);                                \
    if (!quarnel_try_result_) return std::unexpected(std::move(quarnel_try_result_.error())); \
    std::move(quarnel_try_result_).value();                                    \
  })
