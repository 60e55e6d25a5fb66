/*
 * Publishes what the library knows of one robot as ROS 2 messages on five DDS topics: odometry,
 * proximity, ground, battery and link. The constructor creates the topics and writers, and valid()
 * tells whether that succeeded. publishNews is then to be called repeatedly: it works out from the
 * answer's age whether the robot has answered since the last call. A new answer sends all five
 * messages, while silence leaves only the link message, at a slower pace. The times of the last
 * answer and the last link message are the state that carries over between calls.
 */
#include "answer-publisher.h"

#include "nav_msgs.h"
#include "ros-names.h"
#include "sensor_msgs.h"
#include "swarmlink-lib.h"
#include "swarmlink_msgs.h"

#include <cmath>
#include <numbers>

namespace swarmlink::bridge {
namespace {

// One robot answers at most once per exchange cycle of its group (more than 4 ms apart); an answer
// age that moves by less than this is the same answer read again.
constexpr auto kSameAnswer = std::chrono::microseconds(2000);
// Paces the link message while no new answer comes, so that subscribers still hear about a silent
// robot.
constexpr auto kLinkPeriod = std::chrono::milliseconds(500);

// sensor_msgs/msg/BatteryState's constants.
constexpr std::uint8_t kPowerSupplyStatusCharging = 1;
constexpr std::uint8_t kPowerSupplyStatusDischarging = 2;
constexpr std::uint8_t kPowerSupplyStatusFull = 4;

// ROS 2 stamps with the wall clock; the answer came `age` before now.
builtin_interfaces_msg_dds__Time_ stampOf(Clock::time_point at) {
  // Clock and the wall clock need not share an epoch, so only the age is carried over from one to
  // the other.
  const auto wall = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - at);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  // For example, 1500000000 ns becomes 1 s and 500000000 ns.
  return {static_cast<std::int32_t>(ns / 1000000000), static_cast<std::uint32_t>(ns % 1000000000)};
}

// Lends the string's own buffer without copying, so the string has to outlive the write and stay
// unchanged until then.
char *text(const std::string &s) { return const_cast<char *>(s.c_str()); } // the writer only reads it
char noText[] = "";

} // namespace

AnswerPublisher::AnswerPublisher(dds_entity_t participant, const RosQos &qos, const std::string &ns,
                                 const RobotCommands &commands, const WheelModel &model,
                                 const std::string &station)
    : commands_(commands), model_(model), odomFrame_(robotPrefix(ns, commands.address()) + "/odom"),
      baseFrame_(robotPrefix(ns, commands.address()) + "/base_link"), station_(station) {
  const std::uint16_t a = commands.address();
  odomTopic_ = createTopic(participant, &nav_msgs_msg_dds__Odometry__desc, ddsTopicName(ns, a, "odom"));
  proximityTopic_ =
      createTopic(participant, &swarmlink_msgs_msg_dds__Proximity__desc, ddsTopicName(ns, a, "proximity"));
  groundTopic_ =
      createTopic(participant, &swarmlink_msgs_msg_dds__Ground__desc, ddsTopicName(ns, a, "ground"));
  batteryTopic_ =
      createTopic(participant, &sensor_msgs_msg_dds__BatteryState__desc, ddsTopicName(ns, a, "battery"));
  linkTopic_ = createTopic(participant, &swarmlink_msgs_msg_dds__Link__desc, ddsTopicName(ns, a, "link"));
  // A topic that could not be created gets no writer, and valid() then returns false.
  if (odomTopic_.valid()) odom_ = createWriter(participant, odomTopic_.get(), qos);
  if (proximityTopic_.valid()) proximity_ = createWriter(participant, proximityTopic_.get(), qos);
  if (groundTopic_.valid()) ground_ = createWriter(participant, groundTopic_.get(), qos);
  if (batteryTopic_.valid()) battery_ = createWriter(participant, batteryTopic_.get(), qos);
  if (linkTopic_.valid()) link_ = createWriter(participant, linkTopic_.get(), qos);
}

bool AnswerPublisher::valid() const {
  // Testing the writers covers the topics too, since a writer is only created on a valid topic.
  return odom_.valid() && proximity_.valid() && ground_.valid() && battery_.valid() && link_.valid();
}

void AnswerPublisher::publishNews(Clock::time_point now) {
  const long long age = getAnswerAge(commands_.address());
  // A negative age means there is no answer to publish; the link message below still goes out when
  // due.
  if (age >= 0) {
    const Clock::time_point answered = now - std::chrono::microseconds(age);
    // With the last answer at 9000 us, a poll at 12000 us reading an age of 3050 us gives 8950 us:
    // the same answer. One at 13100 us is 4100 us later and counts as new. lastAnswer_ moves only
    // for a new answer, so small shifts between polls don't add up.
    if (answered - lastAnswer_ >= kSameAnswer) {
      lastAnswer_ = answered;
      publishAnswer(answered);
      publishLink(now);
      return;
    }
  }
  if (now - lastLink_ >= kLinkPeriod) publishLink(now);
}

void AnswerPublisher::publishAnswer(Clock::time_point answered) {
  const int address = commands_.address();
  // Taken once, so that the four messages of one answer carry an identical stamp and can be
  // matched.
  const builtin_interfaces_msg_dds__Time_ stamp = stampOf(answered);

  nav_msgs_msg_dds__Odometry_ odom{};
  odom.header = {stamp, text(odomFrame_)};
  odom.child_frame_id = text(baseFrame_);
  // The robot reports millimetres and whole degrees of heading in its odometry frame.
  odom.pose.pose.position = {getOdomXpos(address) / 1000.0, getOdomYpos(address) / 1000.0, 0.0};
  const double theta = getOdomTheta(address) * std::numbers::pi / 180.0;
  // A rotation about the vertical axis as a quaternion, hence the half angle: 90 degrees gives z =
  // w = 0.707.
  odom.pose.pose.orientation = {0.0, 0.0, std::sin(theta / 2.0), std::cos(theta / 2.0)};
  // The robot reports no speed: the twist is what its wheels were last told, in base_link.
  const BodyVelocity velocity = velocityOf(model_, commands_.wheels());
  odom.twist.twist.linear = {velocity.linear, 0.0, 0.0};
  odom.twist.twist.angular = {0.0, 0.0, velocity.angular};
  dds_write(odom_.get(), &odom);

  swarmlink_msgs_msg_dds__Proximity_ proximity{};
  proximity.header = {stamp, text(baseFrame_)};
  for (int i = 0; i < 8; ++i) {
    proximity.proximity[i] = static_cast<std::int16_t>(getProximity(address, i));
    proximity.ambient[i] = static_cast<std::int16_t>(getProximityAmbient(address, i));
  }
  dds_write(proximity_.get(), &proximity);

  swarmlink_msgs_msg_dds__Ground_ ground{};
  ground.header = {stamp, text(baseFrame_)};
  for (int i = 0; i < 4; ++i) {
    ground.ground[i] = static_cast<std::int16_t>(getGround(address, i));
    ground.ambient[i] = static_cast<std::int16_t>(getGroundAmbient(address, i));
  }
  dds_write(ground_.get(), &ground);

  sensor_msgs_msg_dds__BatteryState_ battery{};
  battery.header = {stamp, text(baseFrame_)};
  // The robot reports a raw converter reading, from which the library derives the charge; volts,
  // current and the rest are not measured, which ROS 2 marks as NaN.
  getBatteryAdc(address); // refreshes the percentage
  battery.voltage = battery.temperature = battery.current = battery.charge = battery.capacity =
      battery.design_capacity = NAN;
  // ROS 2 expects a fraction here: 50 percent becomes 0.5.
  battery.percentage = static_cast<float>(getBatteryPercent(address)) / 100.0F;
  // Charged is tested first, so a robot that reports both charged and charging is published as
  // full.
  battery.power_supply_status = robotIsCharged(address) != 0    ? kPowerSupplyStatusFull
                                : robotIsCharging(address) != 0 ? kPowerSupplyStatusCharging
                                                                : kPowerSupplyStatusDischarging;
  battery.present = true;
  battery.location = text(baseFrame_);
  battery.serial_number = noText;
  dds_write(battery_.get(), &battery);
}

void AnswerPublisher::publishLink(Clock::time_point now) {
  // Set on both paths of publishNews, so a link message sent with an answer also postpones the
  // next periodic one.
  lastLink_ = now;
  const int address = commands_.address();
  const long long age = getAnswerAge(address);
  swarmlink_msgs_msg_dds__Link_ link{};
  // Stamped with the present, not with the answer's time, because it describes the link now, even
  // when the robot is silent.
  link.header = {stampOf(now), text(baseFrame_)};
  link.state = static_cast<std::int8_t>(getCommunicationState());
  link.quality = static_cast<float>(getRFQuality(address));
  // Microseconds to seconds: 2500000 becomes 2.5. Exactly -1 stands for no answer.
  link.answer_age = age >= 0 ? static_cast<double>(age) / 1e6 : -1.0;
  link.station = text(station_);
  link.rejected_commands = commands_.rejected();
  link.command_timeouts = commands_.timeouts();
  dds_write(link_.get(), &link);
}

} // namespace swarmlink::bridge
