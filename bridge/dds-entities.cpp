/*
 * Creates the DDS topics, readers and writers and reports what fails. Each creation passes through
 * one check that turns an error code into a printed line and an empty OwnedEntity, so callers need
 * only test valid().
 */
#include "dds-entities.h"

#include <cstdio>

namespace swarmlink::bridge {
namespace {

// Cyclone DDS returns handles and errors in the same type; negative values are errors.
OwnedEntity checked(dds_entity_t entity, const char *what, const std::string &name) {
  if (entity < 0) {
    std::fprintf(stderr, "swarmlink-bridge: %s %s: %s\n", what, name.c_str(), dds_strretcode(entity));
    return {};
  }
  return OwnedEntity(entity);
}

// The buffer starts empty, so a failed lookup gives an empty name in the message.
std::string topicName(dds_entity_t topic) {
  char name[256] = "";
  dds_get_name(topic, name, sizeof name);
  return name;
}

} // namespace

RosQos::RosQos() : qos_(dds_create_qos()) {
  // The 100 ms bound how long a reliable write may block when there is no room.
  dds_qset_reliability(qos_, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
  dds_qset_history(qos_, DDS_HISTORY_KEEP_LAST, 10);
  dds_qset_durability(qos_, DDS_DURABILITY_VOLATILE);
  const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  dds_qset_data_representation(qos_, 1, &xcdr1);
}

OwnedEntity createTopic(dds_entity_t participant, const dds_topic_descriptor_t *type,
                        const std::string &name) {
  return checked(dds_create_topic(participant, type, name.c_str(), nullptr, nullptr), "cannot create topic",
                 name);
}

OwnedEntity createReader(dds_entity_t participant, dds_entity_t topic, const RosQos &qos,
                         dds_on_data_available_fn onData, void *argument) {
  // The listener is attached at creation, so no sample can arrive before its callback is set. The
  // argument is used on DDS threads and must outlive the reader.
  dds_listener_t *listener = dds_create_listener(argument);
  dds_lset_data_available(listener, onData);
  OwnedEntity reader = checked(dds_create_reader(participant, topic, qos.get(), listener),
                               "cannot subscribe to", topicName(topic));
  dds_delete_listener(listener); // the reader keeps its own copy
  return reader;
}

OwnedEntity createWriter(dds_entity_t participant, dds_entity_t topic, const RosQos &qos) {
  return checked(dds_create_writer(participant, topic, qos.get(), nullptr), "cannot publish",
                 topicName(topic));
}

} // namespace swarmlink::bridge
