#include "local_server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <fmt/core.h>

#include <cstdlib>

#include "net/http_client.hpp"

namespace quarnel::testing {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
struct WinsockInit {
  WinsockInit() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) std::abort();
  }
};
void ensure_sockets() { static WinsockInit init; }
constexpr int kSendFlags = 0;
void set_nonblocking(Socket s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}
bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using Socket = int;
void close_socket(Socket s) { ::close(s); }
void ensure_sockets() {}
constexpr int kSendFlags = MSG_NOSIGNAL;
void set_nonblocking(Socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
#endif

Socket as_socket(std::intptr_t s) { return static_cast<Socket>(s); }

// Whether `s` has something to read (or was closed) within `ms`.
bool readable(Socket s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{0, ms * 1000};
  return ::select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

// Whether `s` can take more bytes within `ms`.
bool writable(Socket s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{0, ms * 1000};
  return ::select(static_cast<int>(s) + 1, nullptr, &set, nullptr, &tv) > 0;
}

Socket listen_on_loopback(int& port) {
  ensure_sockets();
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return s;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// The socket does not block: a client that stops reading without closing
// must not hold a handler, and with it the server's stop, for good.
bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    auto n = ::send(as_socket(socket_), bytes.data(), static_cast<int>(bytes.size()), kSendFlags);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && would_block()) {
      writable(as_socket(socket_), 100);
    } else {
      return false;
    }
  }
  return true;
}

void Connection::wait_until_closed() {
  char buffer[256];
  while (!stopping_) {
    if (!readable(as_socket(socket_), 100)) continue;
    if (::recv(as_socket(socket_), buffer, sizeof buffer, 0) <= 0) return;
  }
}

bool Connection::open() const {
  if (stopping_) return false;
  if (!readable(as_socket(socket_), 0)) return true;
  char byte;
  return ::recv(as_socket(socket_), &byte, 1, MSG_PEEK) > 0;
}

LocalServer::LocalServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = static_cast<std::intptr_t>(listen_on_loopback(port_));
  acceptor_ = std::thread([this] { accept_loop(); });
}

LocalServer::~LocalServer() {
  stopping_ = true;
  acceptor_.join();
  close_socket(as_socket(listener_));
  // Joined outside the lock, which a worker takes to record its request.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers = std::move(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::string LocalServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

std::vector<HttpRequest> LocalServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int LocalServer::closed_port() {
  int port = 0;
  close_socket(listen_on_loopback(port));
  return port;
}

std::string LocalServer::answer(const HttpRequest& request, int status, std::string_view body,
                                const std::vector<std::string>& headers) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", http::status_text(status));
  for (const auto& h : headers) out += h + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  if (request.method != "HEAD") out += body;
  return out;
}

void LocalServer::accept_loop() {
  while (!stopping_) {
    if (!readable(as_socket(listener_), 100)) continue;
    Socket s = ::accept(as_socket(listener_), nullptr, nullptr);
    if (s == static_cast<Socket>(-1)) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, s] { serve(static_cast<std::intptr_t>(s)); });
  }
}

void LocalServer::serve(std::intptr_t socket) {
  Socket s = as_socket(socket);
  set_nonblocking(s);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
    if (!readable(s, 100)) continue;
    auto n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  if (end != std::string::npos) {
    HttpRequest request;
    std::string_view rest(head.data(), end + 2);
    auto line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    rest.remove_prefix(line_end + 2);
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      std::string_view field = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      auto colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers[lower(std::string(field.substr(0, colon)))] = std::string(value);
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    Connection connection(socket, stopping_);
    handler_(request, connection);
  }
#ifdef _WIN32
  ::shutdown(s, SD_SEND);
#else
  ::shutdown(s, SHUT_WR);
#endif
  close_socket(s);
}

}  // namespace quarnel::testing
