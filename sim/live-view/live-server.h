// The live view's web server (libmicrohttpd): the page, its files and one event stream per page.
//
// It only shows: every request other than GET or HEAD of "/", one of the built-in files or
// "/stream" gets 404, and no request reads a file, since the files are in memory and looked up by
// their exact path. Bound to the loopback address, it also answers 404 to a request that names
// another host, so that a web site cannot reach it through a name that resolves to this machine.
//
// Anyone who can reach the port may be hostile or merely slow, so every connection is bounded: its
// request must arrive whole within a few seconds and fit the connection's memory (header lines
// bounded in size and count), a connection that neither sends nor takes anything for a few seconds
// is closed, and the connections, in all and from one address, are limited in number. Whatever the
// clients do, stop() returns at once. A page's stream keeps little in flight (a small socket send
// buffer), so that a page on a slow connection gets the newest frame rather than a queue of old ones.
#ifndef SWARMLINK_SIM_LIVE_SERVER_H
#define SWARMLINK_SIM_LIVE_SERVER_H

#include "frame-fanout.h"
#include "live-address.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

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

// What the server allows each client (the defaults are what swarmsim uses; the tests shorten them).
struct LiveServerLimits {
  std::chrono::seconds requestTimeout{5}; // from the connection (or its last answer) to a whole request
  unsigned idleSeconds = 3;               // neither sending nor taking anything
  unsigned connections = 64;
  unsigned connectionsPerAddress = 32;
  std::size_t connectionMemory =
      std::size_t{32} * 1024; // the request's line and headers, and the answer's buffer
  std::size_t headerLines = 64;
  int streamSendBuffer = 16 * 1024; // asked of the kernel, which doubles it
  // With "/stream?for=SECONDS", a stream ends after that long (a screenshot of a page mid-run).
  std::chrono::seconds longestFor{3600};
};

class LiveServer {
 public:
  // Binds at once and serves on threads of its own; throws std::runtime_error, saying why, when
  // the address cannot be bound.
  LiveServer(const LiveAddress &address, LiveStreamSource &streams, LiveServerLimits limits = {});
  ~LiveServer();
  LiveServer(const LiveServer &) = delete;
  LiveServer &operator=(const LiveServer &) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const; // http://HOST:PORT/
  // Ends every stream and every connection; returns once the server's threads have ended. Idempotent.
  void stop();

  class Daemon; // what libmicrohttpd calls back

 private:
  LiveAddress address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

} // namespace swarmlink::sim

#endif
