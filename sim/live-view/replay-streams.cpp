/*
 * Plays a loaded timeline to each page by the wall clock. open() turns the page's query into a
 * start time, a speed and a paused flag, and the stream it returns answers next() with the
 * greeting, then the frame at the start time, then a frame per kLiveFramePeriod until the
 * recording ends. Each stream keeps its own playback state; what the pages share is the timeline,
 * the greeting, and the page count and stop flag under the mutex. A stream refers back to its
 * ReplayStreams, which must outlive it.
 */
#include "replay-streams.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace swarmlink::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Next = FrameFanout::Subscription::Next;
using Status = FrameFanout::Subscription::Status;

// A number from the query, or the fallback when it is missing or no finite number.
double queryNumber(const std::multimap<std::string, std::string> &query, const std::string &name,
                   double fallback) {
  const auto it = query.find(name);
  if (it == query.end()) return fallback;
  double value = 0;
  const std::string &text = it->second;
  // The check on `end` refuses trailing text: "2" gives 2, while "2x" and an empty value give the
  // fallback, as does "inf", which parses but is not finite.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failure == std::errc() && end == text.data() + text.size() && std::isfinite(value) ? value
                                                                                            : fallback;
}

LiveText frameText(const Frame &frame) {
  auto text = std::make_shared<std::string>();
  appendFrameEvent(frame, *text);
  return text;
}

} // namespace

class ReplayStreams::Stream : public LiveStream {
 public:
  Stream(ReplayStreams &streams, double at, double speed, bool paused)
      : streams_(streams), at_(at), speed_(speed), paused_(paused) {}
  ~Stream() override {
    // Gives back the place that open() counted, so that another page can have it.
    const std::lock_guard lock(streams_.mutex_);
    --streams_.pages_;
  }

  Next next(std::chrono::milliseconds wait) override {
    if (!greeted_) {
      greeted_ = true;
      return Next::of(streams_.greeting_);
    }
    const RunTimeline &timeline = streams_.timeline_;
    if (ended_) return Next::ended();
    if (!started_) {
      // Playback is timed from this first frame, so that a delay before it skips nothing of the
      // recording.
      started_ = Clock::now();
      lastFrame_ = *started_;
      return Next::frame(frameText(timeline.frameAt(at_)), Clock::now(), 0);
    }
    // atEnd_ was set along with the last frame, so the calls after that frame give this text, then
    // Ended. A paused stream never gets here.
    if (atEnd_) {
      ended_ = true;
      char words[96];
      std::snprintf(words, sizeof words, "End of the recording at %.1f s: press Play to watch it again.",
                    timeline.end());
      return Next::of(std::make_shared<std::string>(endEvent(words)));
    }
    // Paused, the page has its frame: the stream only waits (the server keeps the page's connection).
    const auto due =
        paused_ ? Clock::now() + wait : std::min(lastFrame_ + kLiveFramePeriod, Clock::now() + wait);
    {
      std::unique_lock lock(streams_.mutex_);
      // The flag is tested under the mutex before and after waiting, so a shutDown() that came
      // earlier is not missed.
      if (streams_.wake_.wait_until(lock, due, [this] { return streams_.shutDown_; })) return Next::ended();
    }
    if (paused_ || Clock::now() < lastFrame_ + kLiveFramePeriod) return Next::timeout();
    lastFrame_ = Clock::now();
    // The moment comes from the clock, not from a count of frames, so a page that takes its frames
    // late skips ahead rather than falling behind. From 12.5 at speed 2, the frame 3 s after the
    // first shows 18.5.
    double t = at_ + speed_ * std::chrono::duration<double>(lastFrame_ - *started_).count();
    if (t >= timeline.end()) {
      t = timeline.end();
      atEnd_ = true;
    }
    return Next::frame(frameText(timeline.frameAt(t)), lastFrame_, 0);
  }

 private:
  ReplayStreams &streams_;
  const double at_, speed_;
  const bool paused_;
  bool greeted_ = false, atEnd_ = false, ended_ = false;
  std::optional<Clock::time_point> started_;
  Clock::time_point lastFrame_;
};

ReplayStreams::ReplayStreams(const RunTimeline &timeline, std::size_t maxPages)
    : timeline_(timeline), maxPages_(maxPages),
      greeting_(std::make_shared<std::string>(
          arenaEvent(timeline.arena(), "replay", timeline.end(), timeline.speed()))) {}

std::unique_ptr<LiveStream> ReplayStreams::open(const std::multimap<std::string, std::string> &query) {
  const double at = std::clamp(queryNumber(query, "at", timeline_.start()), 0.0, timeline_.end());
  const double speed = std::clamp(queryNumber(query, "speed", 1), kReplayMinSpeed, kReplayMaxSpeed);
  const bool paused = queryNumber(query, "paused", 0) != 0;
  // Testing and counting under one lock keeps two pages that open together from both taking the
  // last place.
  const std::lock_guard lock(mutex_);
  if (shutDown_ || pages_ >= maxPages_) return nullptr;
  ++pages_;
  return std::make_unique<Stream>(*this, at, speed, paused);
}

void ReplayStreams::shutDown() {
  const std::lock_guard lock(mutex_);
  // The flag is never cleared: waiting streams wake and end, and open() gives nothing from now on.
  shutDown_ = true;
  wake_.notify_all();
}

} // namespace swarmlink::sim
