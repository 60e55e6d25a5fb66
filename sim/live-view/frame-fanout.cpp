/*
 * Gives each page its own queue and condition variable under one shared mutex, so publishing is a
 * short append and each reader sleeps and drains at its own pace. Whether a text carries a
 * publication time separates frames, which may be dropped, from the greeting and closing words,
 * which may not. Closing lets readers drain first, while shutting down cuts them off.
 * Subscriptions refer back to the fanout, so they must be destroyed before it.
 */
#include "frame-fanout.h"

#include <algorithm>

namespace swarmlink::sim {

FrameFanout::FrameFanout(std::size_t queueFrames, std::size_t maxPages)
    : queueFrames_(queueFrames < 1 ? 1 : queueFrames), maxPages_(maxPages) {}

void FrameFanout::setGreeting(LiveText greeting) {
  const std::lock_guard lock(mutex_);
  greeting_ = std::move(greeting);
}

// The caller holds mutex_. Waiting greetings count towards the limit: with a limit of 4, a
// greeting and three frames already make the next push drop a frame.
void FrameFanout::push(Queue &queue, const LiveText &frame, std::chrono::steady_clock::time_point made) {
  // The oldest frame goes; a greeting still waiting to be taken stays in front.
  while (queue.texts.size() >= queueFrames_) {
    const auto oldestFrame = std::find_if(queue.texts.begin(), queue.texts.end(),
                                          [](const Queued &q) { return q.made.has_value(); });
    // With no frame left to drop, the queue may pass its limit: at 1, a waiting greeting and the
    // new frame make two.
    if (oldestFrame == queue.texts.end()) break;
    queue.texts.erase(oldestFrame);
    ++queue.dropped;
  }
  queue.texts.push_back({frame, made});
  queue.wake.notify_one();
}

void FrameFanout::publish(const LiveText &frame) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex_);
  // After close a frame would land behind the closing words, so a last frame has to be published
  // before close is called.
  if (closed_ || shutDown_) return;
  latest_ = frame;
  latestMade_ = now;
  for (Queue &queue : queues_) push(queue, frame, now);
}

void FrameFanout::close(LiveText lastWords) {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  lastWords_ = std::move(lastWords);
  // The closing words go behind the frames and are never dropped, so a page that fell behind
  // still learns that the run has ended.
  for (Queue &queue : queues_) {
    queue.texts.push_back({lastWords_, std::nullopt});
    queue.endQueued = true;
    queue.wake.notify_one();
  }
}

void FrameFanout::shutDown() {
  const std::lock_guard lock(mutex_);
  shutDown_ = true;
  for (Queue &queue : queues_) queue.wake.notify_one();
}

std::unique_ptr<FrameFanout::Subscription> FrameFanout::subscribe() {
  const std::lock_guard lock(mutex_);
  if (shutDown_ || queues_.size() >= maxPages_) return nullptr;
  Queue &queue = queues_.emplace_back();
  if (greeting_) queue.texts.push_back({greeting_, std::nullopt});
  if (latest_) queue.texts.push_back({latest_, latestMade_});
  if (closed_) {
    queue.texts.push_back({lastWords_, std::nullopt});
    queue.endQueued = true;
  }
  return std::make_unique<Subscription>(*this, std::prev(queues_.end()));
}

std::size_t FrameFanout::pages() const {
  const std::lock_guard lock(mutex_);
  return queues_.size();
}

// True also when no page is watching. An empty queue means its texts were taken, not that they
// have reached the page.
bool FrameFanout::drained() const {
  const std::lock_guard lock(mutex_);
  for (const Queue &queue : queues_) {
    if (!queue.texts.empty()) return false;
  }
  return true;
}

FrameFanout::Subscription::~Subscription() {
  const std::lock_guard lock(fanout_.mutex_);
  // This destroys the queue's condition variable, so no thread may still be inside next() on this
  // subscription.
  fanout_.queues_.erase(queue_);
}

using Next = FrameFanout::Subscription::Next;

Next FrameFanout::Subscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(fanout_.mutex_);
  Queue &queue = *queue_;
  // The mutex is released during the wait, so publishing goes on. Testing endQueued makes calls
  // after the closing words return at once.
  queue.wake.wait_for(lock, wait,
                      [&] { return fanout_.shutDown_ || !queue.texts.empty() || queue.endQueued; });
  if (fanout_.shutDown_) return Next::ended();
  // A frame with a newer one behind it is of no use to the page any more.
  while (queue.texts.size() > 1 && queue.texts[0].made && queue.texts[1].made) {
    queue.texts.pop_front();
    ++queue.dropped;
  }
  if (!queue.texts.empty()) {
    Queued front = std::move(queue.texts.front());
    queue.texts.pop_front();
    if (front.made) return Next::frame(std::move(front.text), *front.made, queue.dropped);
    return Next::of(std::move(front.text));
  }
  return queue.endQueued ? Next::ended() : Next::timeout();
}

std::uint64_t FrameFanout::Subscription::dropped() const {
  const std::lock_guard lock(fanout_.mutex_);
  return queue_->dropped;
}

} // namespace swarmlink::sim
