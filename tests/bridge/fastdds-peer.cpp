// A ROS 2 node's side of the bridge on Fast DDS, ROS 2's default DDS implementation, with the types
// fastddsgen generated from the bridge's IDL: an implementation independent of the bridge's own.
//
//   fastdds-peer [--loopback] DOMAIN ROBOT SPEED DRIVE_S QUIET_S
//
// Waits until its cmd_vel writer matches the bridge (at most 60 s), publishes cmd_vel with
// linear.x = SPEED m/s at 20 Hz for DRIVE_S seconds, then nothing for QUIET_S seconds, and prints
// one line for each event on standard output:
//   matched
//   odom SEC X Y VX FRAME CHILD_FRAME
//   battery PERCENTAGE STATUS
//   link STATE TIMEOUTS REJECTED STATION
//   quiet NS                             (after the last cmd_vel: its steady clock in ns)
// --loopback keeps DDS on 127.0.0.1 (unicast discovery); without it, Fast DDS's defaults
// (multicast discovery on every interface), for the tests between network namespaces.
// Exit status 0, 1 when nothing matched.
#include "geometry_msgsPubSubTypes.h"
#include "nav_msgsPubSubTypes.h"
#include "sensor_msgsPubSubTypes.h"
#include "swarmlink_msgsPubSubTypes.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

DataWriterQos rosWriterQos() {
  DataWriterQos q = DATAWRITER_QOS_DEFAULT;
  q.reliability().kind = RELIABLE_RELIABILITY_QOS;
  q.history().kind = KEEP_LAST_HISTORY_QOS;
  q.history().depth = 10;
  q.durability().kind = VOLATILE_DURABILITY_QOS;
  return q;
}

DataReaderQos rosReaderQos() {
  DataReaderQos q = DATAREADER_QOS_DEFAULT;
  q.reliability().kind = RELIABLE_RELIABILITY_QOS;
  q.history().kind = KEEP_LAST_HISTORY_QOS;
  q.history().depth = 10;
  q.durability().kind = VOLATILE_DURABILITY_QOS;
  return q;
}

DomainParticipantQos participantQos(bool loopback) {
  DomainParticipantQos q = PARTICIPANT_QOS_DEFAULT;
  if (!loopback) return q;
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList.emplace_back("127.0.0.1");
  udp->maxInitialPeersRange = 41; // participant indices 0..40, as the Cyclone DDS side uses
  q.transport().use_builtin_transports = false;
  q.transport().user_transports.push_back(udp);
  eprosima::fastrtps::rtps::Locator_t localhost;
  localhost.kind = LOCATOR_KIND_UDPv4;
  eprosima::fastrtps::rtps::IPLocator::setIPv4(localhost, 127, 0, 0, 1);
  q.wire_protocol().builtin.initialPeersList.push_back(localhost);
  return q;
}

struct Peer {
  DomainParticipant *participant = nullptr;
  Publisher *publisher = nullptr;
  Subscriber *subscriber = nullptr;

  Topic *topic(const std::string &name, TopicDataType *type) {
    TypeSupport support(type);
    support.register_type(participant);
    return participant->create_topic(name, support.get_type_name(), TOPIC_QOS_DEFAULT);
  }
  ~Peer() {
    if (participant != nullptr) {
      participant->delete_contained_entities();
      DomainParticipantFactory::get_instance()->delete_participant(participant);
    }
  }
};

} // namespace

int main(int argc, char **argv) {
  bool loopback = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--loopback") == 0) {
    loopback = true;
    first = 2;
  }
  if (argc - first != 5) {
    std::fprintf(stderr, "usage: fastdds-peer [--loopback] DOMAIN ROBOT SPEED DRIVE_S QUIET_S\n");
    return 2;
  }
  const int domain = std::atoi(argv[first]);
  const std::string prefix = std::string("rt/swarm/robot_") + argv[first + 1] + "/";
  const double speed = std::atof(argv[first + 2]);
  const auto drive = std::chrono::duration<double>(std::atof(argv[first + 3]));
  const auto quiet = std::chrono::duration<double>(std::atof(argv[first + 4]));

  Peer peer;
  peer.participant =
      DomainParticipantFactory::get_instance()->create_participant(domain, participantQos(loopback));
  if (peer.participant == nullptr) return 1;
  peer.publisher = peer.participant->create_publisher(PUBLISHER_QOS_DEFAULT);
  peer.subscriber = peer.participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
  DataWriter *cmdVel = peer.publisher->create_datawriter(
      peer.topic(prefix + "cmd_vel", new geometry_msgs::msg::dds_::Twist_PubSubType()), rosWriterQos());
  DataReader *odom = peer.subscriber->create_datareader(
      peer.topic(prefix + "odom", new nav_msgs::msg::dds_::Odometry_PubSubType()), rosReaderQos());
  DataReader *battery = peer.subscriber->create_datareader(
      peer.topic(prefix + "battery", new sensor_msgs::msg::dds_::BatteryState_PubSubType()), rosReaderQos());
  DataReader *link = peer.subscriber->create_datareader(
      peer.topic(prefix + "link", new swarmlink_msgs::msg::dds_::Link_PubSubType()), rosReaderQos());
  if (cmdVel == nullptr || odom == nullptr || battery == nullptr || link == nullptr) return 1;

  const auto matchDeadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    PublicationMatchedStatus status;
    cmdVel->get_publication_matched_status(status);
    if (status.current_count > 0) break;
    if (Clock::now() > matchDeadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("matched\n");
  std::fflush(stdout);

  const auto printNews = [&] {
    SampleInfo info;
    nav_msgs::msg::dds_::Odometry_ o;
    while (odom->take_next_sample(&o, &info) == ReturnCode_t::RETCODE_OK) {
      if (!info.valid_data) continue;
      std::printf("odom %.6f %.6f %.6f %.6f %s %s\n",
                  o.header().stamp().sec() + o.header().stamp().nanosec() / 1e9,
                  o.pose().pose().position().x(), o.pose().pose().position().y(),
                  o.twist().twist().linear().x(), o.header().frame_id().c_str(), o.child_frame_id().c_str());
    }
    sensor_msgs::msg::dds_::BatteryState_ b;
    while (battery->take_next_sample(&b, &info) == ReturnCode_t::RETCODE_OK) {
      if (info.valid_data) std::printf("battery %.3f %u\n", b.percentage(), b.power_supply_status());
    }
    swarmlink_msgs::msg::dds_::Link_ l;
    while (link->take_next_sample(&l, &info) == ReturnCode_t::RETCODE_OK) {
      if (info.valid_data) {
        std::printf("link %d %u %u %s\n", l.state(), l.command_timeouts(), l.rejected_commands(),
                    l.station().c_str());
      }
    }
    std::fflush(stdout);
  };

  const auto start = Clock::now();
  while (Clock::now() - start < drive) {
    geometry_msgs::msg::dds_::Twist_ t;
    t.linear().x(speed);
    cmdVel->write(&t);
    printNews();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf(
      "quiet %lld\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()));
  std::fflush(stdout);
  const auto silent = Clock::now();
  while (Clock::now() - silent < quiet) {
    printNews();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  printNews();
  return 0;
}
