// The live view's web server (cpp-httplib): the page, its files and one event stream per page.
//
// It only shows: every request other than GET or HEAD of "/", one of the built-in files or
// "/stream" gets 404, and no request reads a file, since the files are in memory and looked up by
// their exact path. Bound to the loopback address, it also answers 404 to a request that names
// another host, so that a web site cannot reach it through a name that resolves to this machine.
#ifndef SWARMLINK_SIM_LIVE_SERVER_H
#define SWARMLINK_SIM_LIVE_SERVER_H

#include "frame-fanout.h"
#include "live-address.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace swarmlink::sim {

// One page's stream: the texts to send it, in order.
class LiveStream {
 public:
  virtual ~LiveStream() = default;
  // The next text, waiting up to `wait`: Timeout (the server then sends a keep-alive comment, which
  // finds a page that has gone) or Ended.
  virtual FrameFanout::Subscription::Next next(std::chrono::milliseconds wait) = 0;
};

// Where the streams come from: the live run's fanout, or a replay that plays for each page alone.
class LiveStreamSource {
 public:
  virtual ~LiveStreamSource() = default;
  // A stream for a page that asked for "/stream" with these query parameters; nothing when no more
  // pages can be served (the page gets 503 and tries again later).
  virtual std::unique_ptr<LiveStream> open(const std::multimap<std::string, std::string> &query) = 0;
  // The server is stopping: every stream must end at once.
  virtual void shutDown() = 0;
};

// The live run's streams: one subscription of the fanout per page.
class FanoutStreams : public LiveStreamSource {
 public:
  explicit FanoutStreams(FrameFanout &fanout) : fanout_(fanout) {}
  std::unique_ptr<LiveStream> open(const std::multimap<std::string, std::string> &query) override;
  void shutDown() override { fanout_.shutDown(); }

 private:
  FrameFanout &fanout_;
};

class LiveServer {
 public:
  // Binds at once and serves on a thread of its own; throws std::runtime_error, saying why, when
  // the address cannot be bound.
  LiveServer(const LiveAddress &address, LiveStreamSource &streams);
  ~LiveServer();
  LiveServer(const LiveServer &) = delete;
  LiveServer &operator=(const LiveServer &) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const; // http://HOST:PORT/
  // Ends every stream and the server; returns once its threads have ended. Idempotent.
  void stop();

 private:
  LiveAddress address_;
  LiveStreamSource &streams_;
  std::unique_ptr<httplib::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

} // namespace swarmlink::sim

#endif
