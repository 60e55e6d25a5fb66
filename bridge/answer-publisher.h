// What goes out for one robot: odom, proximity, ground, battery and link, each time the robot's
// answer arrives, read from the library's robot table; link also at least every 500 ms without
// answers, so that a peer sees a lost base station or a silent robot.
//
// Main thread only. The samples and their strings are made once, so publishing allocates nothing.
#ifndef SWARMLINK_BRIDGE_ANSWER_PUBLISHER_H
#define SWARMLINK_BRIDGE_ANSWER_PUBLISHER_H

#include "command-intake.h"
#include "dds-entities.h"
#include "wheel-model.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace swarmlink::bridge {

struct RobotTopics;

class AnswerPublisher {
 public:
  // Creates the five writers of the robot; valid() is false when one could not be made.
  AnswerPublisher(dds_entity_t participant, const RosQos &qos, const std::string &ns,
                  const RobotCommands &commands, const WheelModel &model, const std::string &station);
  bool valid() const;

  // Publishes when the robot answered since the last call, and link when it was last published
  // 500 ms ago or more.
  void publishNews(Clock::time_point now);
  // Publishes link alone, now.
  void publishLink(Clock::time_point now);

 private:
  void publishAnswer(Clock::time_point answered);

  const RobotCommands &commands_;
  const WheelModel model_;
  const std::string odomFrame_, baseFrame_, station_;
  OwnedEntity odomTopic_, proximityTopic_, groundTopic_, batteryTopic_, linkTopic_;
  OwnedEntity odom_, proximity_, ground_, battery_, link_;
  Clock::time_point lastAnswer_{};
  Clock::time_point lastLink_{};
};

} // namespace swarmlink::bridge

#endif
