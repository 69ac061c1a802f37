#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the client's tests, on plain
// sockets so the same fixture runs natively and in the Windows build under
// Wine. One request per connection; each connection has its own thread and
// the handler writes the raw answer, so a test can send a body that breaks
// off, stalls or never starts.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarnel::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class Connection {
 public:
  // False once the peer has gone.
  bool send(std::string_view bytes);
  // Holds the connection open, sending nothing, until the client closes it
  // or the server stops.
  void wait_until_closed();
  // False once the peer has closed the connection or the server is stopping;
  // does not wait.
  bool open() const;

 private:
  friend class LocalServer;
  Connection(std::intptr_t socket, const std::atomic<bool>& stopping) : socket_(socket), stopping_(stopping) {}
  std::intptr_t socket_;
  const std::atomic<bool>& stopping_;
};

class LocalServer {
 public:
  using Handler = std::function<void(const HttpRequest&, Connection&)>;
  explicit LocalServer(Handler handler);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view target) const;
  // Every request received so far, in order.
  std::vector<HttpRequest> requests() const;

  // "HTTP/1.1 <status> <reason>" with the headers, Content-Length and
  // Connection: close, then `body` (left out for HEAD).
  static std::string answer(const HttpRequest& request, int status, std::string_view body,
                            const std::vector<std::string>& headers = {});

  // A port on 127.0.0.1 that nothing listens on (bound, then released).
  static int closed_port();

 private:
  void accept_loop();
  void serve(std::intptr_t socket);

  Handler handler_;
  std::intptr_t listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
};

}  // namespace quarnel::testing
