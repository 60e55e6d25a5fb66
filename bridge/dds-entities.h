// Cyclone DDS entities with ROS 2's default QoS, owned so that none outlives its use.
#ifndef SWARMLINK_BRIDGE_DDS_ENTITIES_H
#define SWARMLINK_BRIDGE_DDS_ENTITIES_H

#include <dds/dds.h>

#include <string>
#include <utility>

namespace swarmlink::bridge {

// A DDS entity deleted, with every entity it holds, when this goes. Deleting a reader waits for a
// listener call of it that is under way.
class OwnedEntity {
 public:
  OwnedEntity() = default;
  explicit OwnedEntity(dds_entity_t entity) : entity_(entity) {}
  ~OwnedEntity() { reset(); }
  OwnedEntity(OwnedEntity &&other) noexcept : entity_(std::exchange(other.entity_, 0)) {}
  OwnedEntity &operator=(OwnedEntity &&other) noexcept {
    if (this != &other) {
      reset();
      entity_ = std::exchange(other.entity_, 0);
    }
    return *this;
  }
  OwnedEntity(const OwnedEntity &) = delete;
  OwnedEntity &operator=(const OwnedEntity &) = delete;

  dds_entity_t get() const { return entity_; }
  bool valid() const { return entity_ > 0; }
  void reset() {
    if (entity_ > 0) dds_delete(entity_);
    entity_ = 0;
  }

 private:
  dds_entity_t entity_ = 0;
};

// ROS 2's default QoS for readers and writers alike: RELIABLE, KEEP_LAST 10, VOLATILE, and the
// plain CDR (XCDR1) that ROS 2 nodes read and write. A ros2 topic pub or echo matches it.
class RosQos {
 public:
  RosQos();
  ~RosQos() { dds_delete_qos(qos_); }
  RosQos(const RosQos &) = delete;
  RosQos &operator=(const RosQos &) = delete;
  const dds_qos_t *get() const { return qos_; }

 private:
  dds_qos_t *qos_;
};

// The topic, reader or writer, or an invalid entity after printing "swarmlink-bridge: WHAT: REASON"
// on standard error.
OwnedEntity createTopic(dds_entity_t participant, const dds_topic_descriptor_t *type,
                        const std::string &name);
OwnedEntity createReader(dds_entity_t participant, dds_entity_t topic, const RosQos &qos,
                         dds_on_data_available_fn onData, void *argument);
OwnedEntity createWriter(dds_entity_t participant, dds_entity_t topic, const RosQos &qos);

} // namespace swarmlink::bridge

#endif
