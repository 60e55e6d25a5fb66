#include "live-server.h"

#include "live-assets.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace swarmlink::sim {

namespace {

// Enough for every page's stream (FrameFanout takes 16) and the requests for their files: a
// stream holds its thread.
constexpr std::size_t kServerThreads = 24;
// A page that takes no data for this long has gone or stalled: its stream ends, its thread is free.
constexpr time_t kWriteTimeoutSeconds = 2;
constexpr std::chrono::milliseconds kStreamWait{1000};
constexpr std::string_view kKeepAlive = ": still here\n\n";

class FanoutStream : public LiveStream {
 public:
  explicit FanoutStream(std::unique_ptr<FrameFanout::Subscription> subscription)
      : subscription_(std::move(subscription)) {}
  FrameFanout::Subscription::Next next(std::chrono::milliseconds wait) override {
    return subscription_->next(wait);
  }

 private:
  std::unique_ptr<FrameFanout::Subscription> subscription_;
};

// The host part of a Host header: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:8080" -> "::1".
std::string_view hostOf(std::string_view header) {
  if (header.starts_with('[')) {
    const std::size_t close = header.find(']');
    return close == std::string_view::npos ? std::string_view() : header.substr(1, close - 1);
  }
  return header.substr(0, header.find(':'));
}

void notFound(httplib::Response &res) {
  res.status = 404;
  res.set_content("Not found\n", "text/plain; charset=utf-8");
}

} // namespace

std::unique_ptr<LiveStream> FanoutStreams::open(const std::multimap<std::string, std::string> &) {
  auto subscription = fanout_.subscribe();
  if (!subscription) return nullptr;
  return std::make_unique<FanoutStream>(std::move(subscription));
}

LiveServer::LiveServer(const LiveAddress &address, LiveStreamSource &streams)
    : address_(address), streams_(streams), server_(std::make_unique<httplib::Server>()) {
  httplib::Server &server = *server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  server.set_read_timeout(5, 0);
  server.set_keep_alive_timeout(2);
  // The library's default, SO_REUSEPORT, would let a second swarmsim bind the same port and take
  // half of the pages; SO_REUSEADDR alone refuses a port that is in use yet allows a quick restart.
  server.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:"},
                              {"Referrer-Policy", "no-referrer"}});

  const bool loopbackOnly = isLoopbackHost(address_.host);
  server.set_pre_routing_handler([loopbackOnly](const httplib::Request &req, httplib::Response &res) {
    if (req.method != "GET" && req.method != "HEAD") {
      notFound(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (loopbackOnly && !isLoopbackHost(hostOf(req.get_header_value("Host")))) {
      notFound(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The stream first, then every built-in file by its exact path; the patterns never reach the disk.
  server.Get("/stream", [this](const httplib::Request &req, httplib::Response &res) {
    std::shared_ptr<LiveStream> stream = streams_.open(req.params);
    if (!stream) {
      res.status = 503;
      res.set_header("Retry-After", "2");
      res.set_content("Too many pages are watching\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [stream](std::size_t, httplib::DataSink &sink) {
      const auto next = stream->next(kStreamWait);
      switch (next.status) {
      case FrameFanout::Subscription::Status::Text:
        return sink.write(next.text->data(), next.text->size());
      case FrameFanout::Subscription::Status::Timeout:
        return sink.write(kKeepAlive.data(), kKeepAlive.size());
      case FrameFanout::Subscription::Status::Ended:
        sink.done();
        return true;
      }
      return false;
    });
  });
  server.Get(".*", [](const httplib::Request &req, httplib::Response &res) {
    const std::string_view path =
        req.path == "/" ? std::string_view("/index.html") : std::string_view(req.path);
    for (const LiveAsset &asset : liveAssets()) {
      if (asset.path == path) {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(asset.body.data(), asset.body.size(), std::string(asset.contentType).c_str());
        return;
      }
    }
    notFound(res);
  });
  // Whatever else fails (a malformed request, say) is answered the same way, without detail.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (res.status != 503) notFound(res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  errno = 0;
  const int port = address_.port == 0
                       ? server.bind_to_any_port(address_.host)
                       : (server.bind_to_port(address_.host, address_.port) ? address_.port : -1);
  if (port <= 0) {
    const int error = errno;
    throw std::runtime_error("cannot listen on " + hostAndPort(address_.host, address_.port) +
                             (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] {
    // The server's own threads start from this one and take its name: what they cost can be read
    // per thread (bench/live-view-cost.sh).
    ::pthread_setname_np(::pthread_self(), "live-server");
    server_->listen_after_bind();
  });
  // stop() only ends a server that is running: wait until it is (at once, in practice).
  for (int waited = 0; !server_->is_running() && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LiveServer::~LiveServer() { stop(); }

std::string LiveServer::url() const { return "http://" + hostAndPort(address_.host, port_) + "/"; }

void LiveServer::stop() {
  if (!thread_.joinable()) return;
  streams_.shutDown();
  server_->stop();
  thread_.join();
}

} // namespace swarmlink::sim
