#pragma once
// The part of cpp-httplib's server interface the synchronisation tests'
// handlers use, for the Windows build: Debian ships cpp-httplib's code in a
// Linux library, so there the content server (cdn_win.cpp) runs on the
// plain-socket test server and hands its handlers these types. They behave
// as cpp-httplib's do where the tests look: the status is 200, or 206 for a
// request with a range, unless the handler sets one; one range is cut from
// the body (or asked of the content provider) with its Content-Range, and a
// range starting past the end is answered 416.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::testing::mini_http {

struct Request {
  std::string method;
  std::string path;    // the target without its query, percent-decoded
  std::string target;  // as sent
  std::multimap<std::string, std::string> params;
  std::map<std::string, std::string> headers;  // names in lower case
  // Byte ranges asked for: {first, last}, -1 for an open end (a suffix
  // range has first -1 and last the length).
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;

  bool has_header(const std::string& name) const;
  std::string get_header_value(const std::string& name) const;
  std::string get_param_value(const std::string& name) const;
};

struct DataSink {
  std::function<bool(const char* data, std::size_t size)> write;
  std::function<void()> done;
  std::function<bool()> is_writable;
};

using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, DataSink& sink)>;
using ContentProviderWithoutLength = std::function<bool(std::size_t offset, DataSink& sink)>;

struct Response {
  int status = -1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set_header(const std::string& name, const std::string& value);
  void set_content(std::string content, const std::string& content_type);
  void set_content_provider(std::size_t length, const std::string& content_type, ContentProvider provider);
  void set_chunked_content_provider(const std::string& content_type, ContentProviderWithoutLength provider);

  // What the server writes.
  std::size_t provided_length = 0;
  ContentProvider provider;
  ContentProviderWithoutLength chunked_provider;
};

}  // namespace quarnel::testing::mini_http

namespace httplib = quarnel::testing::mini_http;
