#pragma once
#include <stop_token>
#include <string>

#include "net/http_client.hpp"
#include "sync/records.hpp"

namespace quarnel {

// GET "{base}/manifest.json", always fresh, parsed into a Manifest whose
// digest is that of the bytes received. A body beyond the size limit is
// refused as soon as it is announced or exceeded.
Result<Manifest> fetch_manifest(http::Client& client, const std::string& base, std::stop_token stop = {});

// The two halves of fetch_manifest, with its failure texts: the body as
// received, and that body parsed (`digest`, the body's MD5, is kept in it).
Result<std::string> fetch_manifest_text(http::Client& client, const std::string& base,
                                        std::stop_token stop = {});
Result<Manifest> parse_fetched_manifest(std::string_view text, std::string digest);

// MD5 of a manifest's bytes; empty when it cannot be computed.
std::string manifest_digest(std::string_view text);

// The size limit, and a seam to make it small.
std::size_t manifest_size_limit();
void set_manifest_size_limit_for_tests(std::size_t bytes);

}  // namespace quarnel
