#pragma once
#include <string>

#include "downloader/http_client.hpp"
#include "downloader/records.hpp"

namespace quarnel {

// GET "{base}/manifest.json", always fresh, parsed into a Manifest.
Result<Manifest> fetch_manifest(http::Client& client, const std::string& base);

}  // namespace quarnel
