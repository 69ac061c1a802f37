#pragma once
// What the portable half of the HTTP client asks of the backend that carries
// requests (libcurl, or WinHTTP on Windows), and what it shares with it.
#include <string>

#include "net/http_client.hpp"
#include "sys/result.hpp"

namespace quarnel::http::detail {

// A new client, or why none could be made (make_client adds the fixed text).
Result<Client*> create_client();

// The certificate authority file set by set_ca_file ("" for the system store).
std::string ca_file();

}  // namespace quarnel::http::detail
