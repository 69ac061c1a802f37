#pragma once
#include <stop_token>
#include <string>

#include "net/http_client.hpp"
#include "sync/records.hpp"

namespace quarnel {

// GET "{base}/manifest.json", always fresh, parsed into a Manifest. A body
// beyond the size limit is refused as soon as it is announced or exceeded.
Result<Manifest> fetch_manifest(http::Client& client, const std::string& base, std::stop_token stop = {});

// The size limit, and a seam to make it small.
std::size_t manifest_size_limit();
void set_manifest_size_limit_for_tests(std::size_t bytes);

}  // namespace quarnel
