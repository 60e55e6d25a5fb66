// Hands the live view's frames to every page that watches, without ever waiting for one.
//
// The frame thread publishes; each page's stream (a thread of the HTTP server) takes frames from a
// queue of its own. A queue holds a few frames at most, and a page that asks for its next frame while
// newer ones wait gets the newest: a page that reads slower than frames come loses the frames in
// between and stays as near the present as its connection lets it; the others and the frame thread
// do not notice. The greeting and the closing words are never lost. One frame's text is shared by
// all queues, so a frame costs its encoding once however many pages watch.
#ifndef SWARMLINK_SIM_LIVE_FRAME_FANOUT_H
#define SWARMLINK_SIM_LIVE_FRAME_FANOUT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace swarmlink::sim {

using LiveText = std::shared_ptr<const std::string>;

class FrameFanout {
 public:
  struct Queue;

  // One page's queue, removed from the fanout when destroyed.
  class Subscription {
   public:
    Subscription(FrameFanout &fanout, std::list<Queue>::iterator queue) : fanout_(fanout), queue_(queue) {}
    ~Subscription();
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;

    enum class Status { Text, Timeout, Ended };
    struct Next {
      Status status = Status::Timeout;
      LiveText text; // with Status::Text
      // A frame's: when it was published, and how many frames this page has lost so far.
      std::optional<std::chrono::steady_clock::time_point> made;
      std::uint64_t dropped = 0;

      static Next ended() { return {Status::Ended, nullptr, std::nullopt, 0}; }
      static Next timeout() { return {Status::Timeout, nullptr, std::nullopt, 0}; }
      static Next of(LiveText text) { return {Status::Text, std::move(text), std::nullopt, 0}; }
      static Next frame(LiveText text, std::chrono::steady_clock::time_point made, std::uint64_t dropped) {
        return {Status::Text, std::move(text), made, dropped};
      }
    };
    // The greeting, then the newest frame not yet taken (those before it are lost), waiting up to
    // `wait` for one. Ended once the fanout is closed and the queue, with the closing words, has
    // been taken.
    Next next(std::chrono::milliseconds wait);
    std::uint64_t dropped() const; // frames this page lost because it read too slowly

   private:
    FrameFanout &fanout_;
    std::list<Queue>::iterator queue_;
  };

  // maxPages streams at a time; each queue holds up to queueFrames frames.
  explicit FrameFanout(std::size_t queueFrames = 4, std::size_t maxPages = 16);
  FrameFanout(const FrameFanout &) = delete;
  FrameFanout &operator=(const FrameFanout &) = delete;

  // The arena or other text that every new page gets first, before the latest frame.
  void setGreeting(LiveText greeting);
  // Queues the frame for every page; a full queue drops its oldest frame. Never waits for a page.
  void publish(const LiveText &frame);
  // No frame follows: every page gets these words after its queue, and pages that come later get
  // the greeting, the last frame and these words.
  void close(LiveText lastWords);
  // Wakes every stream and ends it at once, queued frames or not.
  void shutDown();

  // A queue for a new page, already holding the greeting and the latest frame; nothing when
  // maxPages pages are watching or the fanout has been shut down.
  std::unique_ptr<Subscription> subscribe();

  std::size_t pages() const;
  // Whether every queue has been emptied (used to let the closing words reach the pages).
  bool drained() const;

  struct Queued {
    LiveText text;
    std::optional<std::chrono::steady_clock::time_point> made; // frames only
  };
  struct Queue {
    std::deque<Queued> texts;
    std::uint64_t dropped = 0;
    bool endQueued = false; // the last words are in texts; Ended follows them
    std::condition_variable wake;
  };

 private:
  void push(Queue &queue, const LiveText &frame, std::chrono::steady_clock::time_point made);

  const std::size_t queueFrames_;
  const std::size_t maxPages_;
  mutable std::mutex mutex_; // Protects everything below and every queue
  std::list<Queue> queues_;  // a list, so that a queue stays where it is while others come and go
  LiveText greeting_, latest_, lastWords_;
  std::chrono::steady_clock::time_point latestMade_;
  bool closed_ = false;
  bool shutDown_ = false;
};

} // namespace swarmlink::sim

#endif
