#pragma once
#include <string>

#include "net/http_client.hpp"
#include "sync/records.hpp"

namespace quarnel {

// GET "{base}/manifest.json", always fresh, parsed into a Manifest.
Result<Manifest> fetch_manifest(http::Client& client, const std::string& base);

}  // namespace quarnel
