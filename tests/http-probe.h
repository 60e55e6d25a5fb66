// Plain HTTP requests over a loopback socket, byte for byte as the test writes them: the live
// view's tests send paths and methods that an HTTP client library would clean up or refuse.
#ifndef SWARMLINK_TESTS_HTTP_PROBE_H
#define SWARMLINK_TESTS_HTTP_PROBE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace swarmlink::test {

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~HttpConnection() { ::close(fd_); }
  HttpConnection(const HttpConnection &) = delete;
  HttpConnection &operator=(const HttpConnection &) = delete;

  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Sends what it can; false once the peer has closed or refused.
  bool trySend(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Up to `most` bytes that have arrived, without waiting.
  std::string read(std::size_t most) {
    std::string got(most, '\0');
    const ssize_t n = ::recv(fd_, got.data(), most, MSG_DONTWAIT);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
  }

  // Whether the peer closes the connection within `wait` (what it sends meanwhile is discarded).
  bool closed(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Reads until the peer closes, `until` appears in what was read, or the time is up.
  std::string receive(std::chrono::milliseconds timeout, std::string_view until = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!until.empty() && received_.find(until) != std::string::npos) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

struct HttpAnswer {
  int status = 0; // 0 when no status line came
  std::string head;
  std::string body;
};

// One request, "Connection: close", and the whole answer.
inline HttpAnswer httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                              std::string_view host = "127.0.0.1") {
  HttpConnection connection(port);
  // A request that may carry a body says that it carries none, or the server waits for one.
  const bool bodyless = method == "GET" || method == "HEAD";
  connection.send(std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n" +
                  (bodyless ? "" : "Content-Length: 0\r\n") + "\r\n");
  const std::string text = connection.receive(std::chrono::seconds(5));
  HttpAnswer answer;
  if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) answer.status = std::stoi(text.substr(9, 3));
  const std::size_t end = text.find("\r\n\r\n");
  answer.head = text.substr(0, end);
  if (end != std::string::npos) answer.body = text.substr(end + 4);
  return answer;
}

} // namespace swarmlink::test

#endif
