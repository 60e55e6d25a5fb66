// The address registry: which radio address each row stands for, and the lookup that every
// per-robot call goes through.
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <algorithm>

namespace swarmlink {

// A linear scan in ascending order, so the lowest matching row wins. The count is read afresh on
// every step: another thread may register a different swarm while we scan.
int findRobot(std::int32_t address) {
  for (std::uint32_t i = 0; i < get(currNumRobots) && i < kMaxRobots; ++i) {
    if (get(robotAddress[i]) == address) return static_cast<int>(i);
  }
  return -1;
}

// Sequentially consistent, as is the thread's side in processReplyPacket: the address is changed
// before the answer time is cleared, so an answer the thread records for the old address is
// either cleared here or taken back by the thread when it sees the new address.
void putRobotAddress(int row, std::int32_t address) {
  if (robotAddress[row].exchange(address) != address) lastAnswerTime[row].store(0);
}

} // namespace swarmlink

using namespace swarmlink;

extern "C" {

int getIdFromAddress(int robotAddr) { return findRobot(robotAddr); }

// The table has 100 rows: a larger count is cut to the table, a negative one registers nobody.
void setRobotAddresses(const int *robotAddrs, int numRobots) {
  const int count = std::clamp(numRobots, 0, kMaxRobots);
  if (count > 0 && robotAddrs == nullptr) return;
  for (int i = 0; i < count; ++i) putRobotAddress(i, robotAddrs[i]);
  put(currNumRobots, static_cast<std::uint32_t>(count));
}

void setRobotAddress(int robotIndex, int robotAddr) {
  if (robotIndex < 0 || robotIndex >= kMaxRobots) return;
  putRobotAddress(robotIndex, robotAddr);
}

} // extern "C"
