// A DDS peer of the bridge on Cyclone DDS in the test's own process: writers of the bridge's
// commands and readers of what it publishes, with ROS 2's default QoS, on loopback.
#ifndef SWARMLINK_TESTS_CYCLONE_PEER_H
#define SWARMLINK_TESTS_CYCLONE_PEER_H

#include "bridge-fixture.h"

#include <dds/dds.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace swarmlink::test {

class CyclonePeer {
 public:
  explicit CyclonePeer(int domain) {
    setenv("CYCLONEDDS_URI", kCycloneOnLoopback, 1);
    participant_ = dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
    if (participant_ < 0)
      throw std::runtime_error(std::string("participant: ") + dds_strretcode(participant_));
    qos_ = dds_create_qos();
    dds_qset_reliability(qos_, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_history(qos_, DDS_HISTORY_KEEP_LAST, 10);
    dds_qset_durability(qos_, DDS_DURABILITY_VOLATILE);
  }
  ~CyclonePeer() {
    dds_delete_qos(qos_);
    dds_delete(participant_);
  }
  CyclonePeer(const CyclonePeer &) = delete;
  CyclonePeer &operator=(const CyclonePeer &) = delete;

  dds_entity_t writer(const dds_topic_descriptor_t *type, const std::string &topic) {
    return dds_create_writer(participant_, this->topic(type, topic), qos_, nullptr);
  }
  dds_entity_t reader(const dds_topic_descriptor_t *type, const std::string &topic) {
    return dds_create_reader(participant_, this->topic(type, topic), qos_, nullptr);
  }

  // Waits until a writer has matched a reader of the bridge (samples written before are lost, as
  // VOLATILE allows).
  static bool awaitMatch(dds_entity_t writer, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      dds_publication_matched_status_t status{};
      if (dds_get_publication_matched_status(writer, &status) == DDS_RETCODE_OK && status.current_count > 0) {
        return true;
      }
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  static int matchedReaders(dds_entity_t writer) {
    dds_publication_matched_status_t status{};
    dds_get_publication_matched_status(writer, &status);
    return static_cast<int>(status.current_count);
  }

  // Calls each(sample) for every sample the reader holds, taking them.
  template <class Sample, class Each> static int takeEach(dds_entity_t reader, Each each) {
    int total = 0;
    for (;;) {
      std::array<void *, 64> samples{};
      std::array<dds_sample_info_t, 64> infos{};
      const int n = dds_take(reader, samples.data(), infos.data(), samples.size(), samples.size());
      if (n <= 0) return total;
      for (int i = 0; i < n; ++i) {
        if (infos[static_cast<std::size_t>(i)].valid_data)
          each(*static_cast<const Sample *>(samples[static_cast<std::size_t>(i)]));
      }
      dds_return_loan(reader, samples.data(), n);
      total += n;
    }
  }

 private:
  dds_entity_t topic(const dds_topic_descriptor_t *type, const std::string &name) {
    return dds_create_topic(participant_, type, name.c_str(), nullptr, nullptr);
  }

  dds_entity_t participant_ = 0;
  dds_qos_t *qos_ = nullptr;
};

} // namespace swarmlink::test

#endif
