// A fixed ring of entries from one producer to one consumer, without a lock: the World's thread
// that made an exchange pushes (the World's lock serialises its callers, so they count as one
// producer), the record's writer drains (one drainer at a time). Nothing is allocated after construction, and
// a push never waits: when the ring is full the entry is refused and the caller counts it as dropped.
#ifndef SWARMLINK_SIM_RECORD_BOUNDED_QUEUE_H
#define SWARMLINK_SIM_RECORD_BOUNDED_QUEUE_H

#include <atomic>
#include <bit>
#include <cstddef>
#include <vector>

namespace swarmlink::sim {

// The padding is the point: producer and consumer indexes on cache lines of their own.
template <class T> class BoundedQueue { // NOLINT(clang-analyzer-optin.performance.Padding)
 public:
  explicit BoundedQueue(std::size_t capacity) : slots_(std::bit_ceil(capacity)), mask_(slots_.size() - 1) {}

  // Producer side. False, and nothing stored, when the ring is full.
  bool push(const T &entry) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // Acquire: the consumer's reads of the slots it freed happen before this push overwrites one.
    if (head - tail_.load(std::memory_order_acquire) > mask_) return false;
    slots_[head & mask_] = entry;
    // Release: the entry is complete before the consumer sees the new head.
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Consumer side: hands every entry pushed so far to consume, oldest first; returns their number.
  template <class Consume> std::size_t drain(Consume &&consume) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    for (std::size_t i = tail; i != head; ++i) consume(slots_[i & mask_]);
    tail_.store(head, std::memory_order_release);
    return head - tail;
  }

 private:
  std::vector<T> slots_;
  const std::size_t mask_;
  alignas(64) std::atomic<std::size_t> head_{0}; // next slot to fill, written by the producer only
  alignas(64) std::atomic<std::size_t> tail_{0}; // next slot to read, written by the consumer only
};

} // namespace swarmlink::sim

#endif
