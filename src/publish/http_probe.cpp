#include "http_probe.hpp"

#include <algorithm>
#include <utility>

#include "net/http_client.hpp"

namespace quarnel::publish {

Result<HttpReply> http_probe(const std::string& url, std::string_view method,
                             const std::vector<std::string>& request_headers, std::size_t body_limit) {
  // A bucket check makes a handful of requests; each has a client of its own.
  auto client = QUARNEL_TRY(http::make_client());

  HttpReply reply;
  bool cut = false;
  http::Request r;
  r.url = url;
  r.headers = request_headers;
  r.head_only = method == "HEAD";
  r.on_head = [&](const http::Head& head) -> Result<void> {
    reply.status = head.status;
    reply.headers = head.headers;
    return {};
  };
  r.on_chunk = [&](std::string_view chunk) -> Result<void> {
    std::size_t room = body_limit - reply.body.size();
    reply.body.append(chunk.substr(0, std::min(room, chunk.size())));
    if (chunk.size() > room) {
      cut = true;  // ends the transfer; the caller asked for no more
      return fail("body limit reached");
    }
    return {};
  };

  auto sent = http::get(*client, r);
  if (!sent && !cut) return fail(std::move(sent.error().error));
  return reply;
}

}  // namespace quarnel::publish
