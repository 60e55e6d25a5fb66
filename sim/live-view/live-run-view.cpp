#include "live-run-view.h"

#include <chrono>
#include <thread>

namespace swarmlink::sim {

LiveRunView::LiveRunView(const LiveAddress &address, World &world, double speed)
    : streams_(fanout_), feed_(world, fanout_) {
  // The arena first: a page that comes the moment the server listens must not get frames without it.
  fanout_.setGreeting(std::make_shared<std::string>(arenaEvent(world.spec(), "live", std::nullopt, speed)));
  server_.emplace(address, streams_);
}

LiveRunView::~LiveRunView() { stop(); }

void LiveRunView::end(std::string_view message) {
  feed_.stop();
  fanout_.close(std::make_shared<std::string>(endEvent(message)));
}

void LiveRunView::stop() {
  end("swarmsim has ended");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!fanout_.drained() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server_->stop();
}

} // namespace swarmlink::sim
