#include "live-server.h"

#include "live-assets.h"
#include "live-frame.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace swarmlink::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Status = FrameFanout::Subscription::Status;

constexpr std::chrono::milliseconds kStreamWait{1000};
constexpr std::chrono::milliseconds kWatchPeriod{250};
constexpr std::string_view kKeepAlive = ": still here\n\n";
// Sent instead of a frame when a stream asked to last a while has lasted it.
constexpr std::string_view kClosedEvent = "event: closed\ndata: {}\n\n";
constexpr int kListenBacklog = 64;
constexpr std::size_t kThreadStack = std::size_t{256} * 1024; // a connection's thread runs short callbacks
// A page with more than this unread (and more than half its receive window) gets no new frame until
// it has read it (a frame of 100 robots is about 10 kB); the stream looks at the page's window this
// often, and holds a frame back this long at most (a page that reads nothing is let go by then).
constexpr std::uint64_t kMostUnread = std::uint64_t{24} * 1024;
// What libmicrohttpd asks of a stream at a time.
constexpr std::size_t kStreamBlock = std::size_t{16} * 1024;
constexpr std::chrono::milliseconds kUnreadPoll{10};
constexpr std::chrono::milliseconds kLongestHold{2000};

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

// A listening socket on the address: SO_REUSEADDR alone, so that a second swarmsim is refused a port
// in use (SO_REUSEPORT would let it take half of the pages) while a quick restart is allowed.
int listenOn(const LiveAddress &address, std::uint16_t &port, bool &v6) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(address.port);
  const std::string where = hostAndPort(address.host, address.port);
  if (const int failure = ::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found);
      failure != 0) {
    throw std::runtime_error("cannot listen on " + where + ": " + ::gai_strerror(failure));
  }
  int error = 0;
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kListenBacklog) == 0) {
      sockaddr_storage bound{};
      socklen_t length = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
      v6 = bound.ss_family == AF_INET6;
      port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6 &>(bound).sin6_port
                      : reinterpret_cast<const sockaddr_in &>(bound).sin_port);
      ::freeaddrinfo(found);
      return fd;
    }
    error = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  throw std::runtime_error("cannot listen on " + where +
                           (error != 0 ? ": " + std::string(std::strerror(error)) : ""));
}

// A number from the query, or nothing when it is missing or not a whole number.
std::optional<long> queryWhole(const std::multimap<std::string, std::string> &query,
                               const std::string &name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  long value = 0;
  const std::string &text = it->second;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

} // namespace

class LiveServer::Daemon {
 public:
  Daemon(const LiveAddress &address, LiveStreamSource &streams, const LiveServerLimits &limits,
         std::uint16_t &port)
      : streams_(streams), limits_(limits), loopbackOnly_(isLoopbackHost(address.host)) {
    bool v6 = false;
    const int listener = listenOn(address, port, v6);
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL |
                           (v6 ? MHD_USE_IPv6 : 0);
    // libmicrohttpd names its threads MHD-listen and MHD-connection (bench/live-view-cost.sh reads
    // their cost by those names); they inherit this thread's blocked signals.
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Daemon::answer, this, MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_CONNECTION_LIMIT, limits_.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        limits_.connectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connectionMemory, MHD_OPTION_THREAD_STACK_SIZE,
        kThreadStack, MHD_OPTION_NOTIFY_CONNECTION, &Daemon::connectionChanged, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Daemon::answered, this, MHD_OPTION_UNESCAPE_CALLBACK,
        &Daemon::leaveEscaped, nullptr, MHD_OPTION_END);
    if (daemon_ == nullptr) {
      ::close(listener);
      throw std::runtime_error("cannot serve on " + address.host + ":" + std::to_string(port));
    }
    watcher_ = std::jthread([this](const std::stop_token &stop) { watch(stop); });
  }

  ~Daemon() { stop(); }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  void stop() {
    if (daemon_ == nullptr) return;
    streams_.shutDown();
    watcher_.request_stop();
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // Every connection's socket is shut down and its thread joined; no stream waits any more.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }

 private:
  // A connection's request: since when it is awaited (from the connection, or its last answer).
  struct Pending {
    int fd = -1;
    std::optional<Clock::time_point> awaitedSince;
    bool cut = false;
  };

  // One page's stream as libmicrohttpd reads it: the text being sent, and what comes next.
  struct StreamState {
    std::unique_ptr<LiveStream> stream;
    int fd = -1;
    std::uint32_t widestWindow = 0; // the page's receive window when it had read everything
    std::uint64_t droppedHere = 0;  // frames replaced by newer ones while the page was behind
    LiveText after;                 // the closing words, taken while a frame waited, sent after it
    std::string sending;
    std::size_t offset = 0;
    std::optional<Clock::time_point> closeAt;
    bool closing = false;
  };

  // Cuts connections whose request has not come whole in time: a client that trickles its header
  // lines, or sends none, would otherwise hold its connection for as long as it likes.
  void watch(const std::stop_token &stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      for (auto &[connection, pending] : pending_) {
        if (pending.awaitedSince && !pending.cut && now - *pending.awaitedSince > limits_.requestTimeout) {
          // The connection's thread sees its socket end and closes it; the descriptor stays ours to
          // use until libmicrohttpd says that the connection has closed, under this lock.
          ::shutdown(pending.fd, SHUT_RDWR);
          pending.cut = true;
        }
      }
      wake_.wait_for(lock, stop, kWatchPeriod, [] { return false; });
    }
  }

  static void connectionChanged(void *self, MHD_Connection *connection, void **,
                                MHD_ConnectionNotificationCode change) {
    auto &d = *static_cast<Daemon *>(self);
    const std::lock_guard lock(d.mutex_);
    if (change == MHD_CONNECTION_NOTIFY_CLOSED) {
      d.pending_.erase(connection);
      return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    d.pending_[connection] = {info != nullptr ? info->connect_fd : -1, Clock::now(), false};
  }

  static void answered(void *self, MHD_Connection *connection, void **, MHD_RequestTerminationCode) {
    auto &d = *static_cast<Daemon *>(self);
    const std::lock_guard lock(d.mutex_);
    if (auto it = d.pending_.find(connection); it != d.pending_.end()) it->second.awaitedSince = Clock::now();
  }

  // The page's files have plain names: nothing is decoded, so no escape can make another path.
  static std::size_t leaveEscaped(void *, MHD_Connection *, char *text) { return std::strlen(text); }

  static void addCommonHeaders(MHD_Response *response) {
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Content-Security-Policy", "default-src 'self'; img-src 'self' data:");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  }

  static MHD_Result reply(MHD_Connection *connection, unsigned status, std::string_view body,
                          const char *contentType, const char *cacheControl = nullptr,
                          const char *retryAfter = nullptr) {
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    addCommonHeaders(response);
    MHD_add_response_header(response, "Content-Type", contentType);
    if (cacheControl != nullptr) MHD_add_response_header(response, "Cache-Control", cacheControl);
    if (retryAfter != nullptr) MHD_add_response_header(response, "Retry-After", retryAfter);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
  }

  static MHD_Result notFound(MHD_Connection *connection) {
    return reply(connection, 404, "Not found\n", "text/plain; charset=utf-8");
  }

  static MHD_Result collectArgument(void *into, MHD_ValueKind, const char *key, const char *value) {
    static_cast<std::multimap<std::string, std::string> *>(into)->emplace(key, value != nullptr ? value : "");
    return MHD_YES;
  }

  static MHD_Result answer(void *self, MHD_Connection *connection, const char *url, const char *method,
                           const char *, const char *, std::size_t *uploadSize, void **request) {
    auto &d = *static_cast<Daemon *>(self);
    if (*request != nullptr) {
      *uploadSize = 0; // a body the request should not have had; its answer is already queued
      return MHD_YES;
    }
    *request = &d;
    {
      const std::lock_guard lock(d.mutex_);
      if (auto it = d.pending_.find(connection); it != d.pending_.end()) it->second.awaitedSince.reset();
    }
    const std::string_view how(method);
    if (how != "GET" && how != "HEAD") return notFound(connection);
    if (d.loopbackOnly_) {
      const char *host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
      if (host == nullptr || !isLoopbackHost(hostOf(host))) return notFound(connection);
    }
    if (static_cast<std::size_t>(MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr)) >
        d.limits_.headerLines) {
      return reply(connection, 431, "Too many header lines\n", "text/plain; charset=utf-8");
    }
    const std::string_view path(url);
    if (path == "/stream") return how == "HEAD" ? d.streamHead(connection) : d.openStream(connection);
    const std::string_view file = path == "/" ? std::string_view("/index.html") : path;
    for (const LiveAsset &asset : liveAssets()) {
      if (asset.path == file) {
        return reply(connection, 200, asset.body, std::string(asset.contentType).c_str(), "no-cache");
      }
    }
    return notFound(connection);
  }

  static MHD_Result streamHead(MHD_Connection *connection) {
    return reply(connection, 200, "", "text/event-stream", "no-store");
  }

  MHD_Result openStream(MHD_Connection *connection) {
    std::multimap<std::string, std::string> query;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Daemon::collectArgument, &query);
    auto state = std::make_unique<StreamState>();
    state->stream = streams_.open(query);
    if (!state->stream) {
      return reply(connection, 503, "Too many pages are watching\n", "text/plain; charset=utf-8", nullptr,
                   "2");
    }
    if (const auto seconds = queryWhole(query, "for");
        seconds && *seconds > 0 && *seconds <= limits_.longestFor.count()) {
      state->closeAt = Clock::now() + std::chrono::seconds(*seconds);
    }
    // Little in flight: what the kernel holds for a slow page is old before it arrives.
    if (const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      state->fd = info->connect_fd;
      ::setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &limits_.streamSendBuffer,
                   sizeof limits_.streamSendBuffer);
    }
    MHD_Response *response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, kStreamBlock, &Daemon::readStream, state.get(), &Daemon::endStream);
    if (response == nullptr) return MHD_NO;
    static_cast<void>(state.release()); // endStream owns it now
    addCommonHeaders(response);
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return queued;
  }

  static void endStream(void *state) { delete static_cast<StreamState *>(state); }

  // The next bytes of a page's stream; runs on the connection's own thread, so it may wait.
  static ssize_t readStream(void *opaque, std::uint64_t, char *buffer, std::size_t most) {
    auto &s = *static_cast<StreamState *>(opaque);
    if (s.offset == s.sending.size()) {
      if (s.closing) return MHD_CONTENT_READER_END_OF_STREAM;
      s.sending.clear();
      s.offset = 0;
      if (!refill(s)) return MHD_CONTENT_READER_END_OF_STREAM;
    }
    const std::size_t n = std::min(most, s.sending.size() - s.offset);
    std::copy_n(s.sending.data() + s.offset, n, buffer);
    s.offset += n;
    return static_cast<ssize_t>(n);
  }

  // Puts the stream's next text in s.sending: a frame (after its 'sent' event), the greeting or the
  // closing words, or a keep-alive; false when the stream has ended.
  static bool refill(StreamState &s) {
    if (s.after) {
      s.sending = *s.after;
      s.after.reset();
      return true;
    }
    auto wait = kStreamWait;
    if (s.closeAt) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s.closeAt - Clock::now());
      if (left.count() <= 0) {
        s.sending = kClosedEvent;
        s.closing = true;
        return true;
      }
      wait = std::min(left, kStreamWait);
    }
    // A frame waits while the page has not read the last ones: meanwhile newer frames replace it,
    // so that what the page reads next is near the present.
    const auto waitFrom = Clock::now();
    std::optional<FrameFanout::Subscription::Next> frame;
    for (;;) {
      auto next = s.stream->next(frame ? kUnreadPoll : wait);
      if (next.status == Status::Ended) return false;
      if (next.status == Status::Text && !next.made) { // the greeting or the closing words
        if (!frame) {
          s.sending = *next.text;
          return true;
        }
        s.after = std::move(next.text); // after the frame
        break;
      }
      if (next.status == Status::Text) {
        if (frame) ++s.droppedHere;
        frame = std::move(next);
      }
      if (!frame) {
        s.sending = kKeepAlive;
        return true;
      }
      if (!pageIsBehind(s) || Clock::now() - waitFrom > kLongestHold) break;
    }
    appendSentEvent(s.sending, *frame->made, frame->dropped + s.droppedHere);
    s.sending += *frame->text;
    return true;
  }

  // Whether the page has much of the stream still unread: its receive window has shrunk from the
  // widest it has been, and the kernel may hold more bytes for it. Without the kernel's
  // figure of the window (before Linux 6.2) this says no, and the small send buffer alone bounds it.
  static bool pageIsBehind(StreamState &s) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (s.fd < 0 || ::getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    if (length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return false;
    int queued = 0; // sent and not acknowledged, or not sent yet
    if (::ioctl(s.fd, SIOCOUTQ, &queued) != 0) queued = 0;
    s.widestWindow = std::max(s.widestWindow, info.tcpi_snd_wnd);
    const std::uint64_t unread =
        std::uint64_t{s.widestWindow - info.tcpi_snd_wnd} + static_cast<std::uint64_t>(queued);
    // A receiver tells of its window growing only once it has about doubled, so what it last told
    // may be short by up to half: half its window unread is where the page is truly behind.
    return unread > std::max<std::uint64_t>(kMostUnread, s.widestWindow / 2);
  }

  // Before each frame, for the page to tell how far behind it is: the wall clock now (the page
  // compares it with its own as the frames arrive), how long the frame waited here, and how many
  // frames this page has lost.
  static void appendSentEvent(std::string &out, Clock::time_point made, std::uint64_t dropped) {
    const auto clock = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - made).count();
    out += "event: sent\ndata: {\"clock\":" + std::to_string(clock) + ",\"age\":" + std::to_string(age) +
           ",\"dropped\":" + std::to_string(dropped) + "}\n\n";
  }

  LiveStreamSource &streams_;
  const LiveServerLimits limits_;
  const bool loopbackOnly_;
  MHD_Daemon *daemon_ = nullptr;
  std::mutex mutex_; // Protects pending_
  std::condition_variable_any wake_;
  std::unordered_map<MHD_Connection *, Pending> pending_;
  std::jthread watcher_;
};

std::unique_ptr<LiveStream> FanoutStreams::open(const std::multimap<std::string, std::string> &) {
  auto subscription = fanout_.subscribe();
  if (!subscription) return nullptr;
  return std::make_unique<FanoutStream>(std::move(subscription));
}

LiveServer::LiveServer(const LiveAddress &address, LiveStreamSource &streams, LiveServerLimits limits)
    : address_(address), daemon_(std::make_unique<Daemon>(address, streams, limits, port_)) {}

LiveServer::~LiveServer() { stop(); }

std::string LiveServer::url() const { return "http://" + hostAndPort(address_.host, port_) + "/"; }

void LiveServer::stop() { daemon_->stop(); }

} // namespace swarmlink::sim
