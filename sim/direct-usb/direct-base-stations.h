// The base stations of a run reached directly: instead of emulating USB (umockdev, about 1 ms per
// exchange), swarmsim shares a little memory with its program, and a stand-in for libusb preloaded
// into the program (libswarmsim-direct-usb.so) lists the stations, opens and claims them, and hands
// each bulk OUT's command packet to swarmsim through the station's mailbox; swarmsim computes the
// reply at once, which the next bulk IN returns. The library in the program is unchanged: it still
// calls libusb, and finds the same stations, at the same bus and device numbers with the same serial
// numbers, as under the USB emulation, so SWARMLINK_BASE_STATION selects the same way.
//
// Threads: one thread per station serves its mailbox and calls its responder, until the object is
// destroyed; destroying it marks the stations gone, so the program's transfers then fail as on an
// unplugged device (LIBUSB_ERROR_NO_DEVICE), and its waits end.
#ifndef SWARMLINK_SIM_DIRECT_BASE_STATIONS_H
#define SWARMLINK_SIM_DIRECT_BASE_STATIONS_H

#include "virtual-base-station.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace swarmlink::direct_usb {

struct SharedStations;

class DirectBaseStations {
 public:
  // One station per place (at most 8, each place in range and its own, as VirtualBaseStation checks),
  // each answered by its responder (same order; an empty one answers nothing: 64 zero bytes).
  // Throws std::invalid_argument for bad places, std::system_error when the memory cannot be made.
  DirectBaseStations(const std::vector<sim::StationPlace> &places, std::vector<sim::Responder> responders);
  ~DirectBaseStations();
  DirectBaseStations(const DirectBaseStations &) = delete;
  DirectBaseStations &operator=(const DirectBaseStations &) = delete;

  // What the program's environment needs besides LD_PRELOAD ("NAME=value"): where the shared memory is.
  std::vector<std::string> environment() const;
  // Marks the stations gone now (the destructor does it too): later transfers fail with "no device".
  void remove();

 private:
  void serve(std::size_t station);

  int fd_ = -1;
  SharedStations *shared_ = nullptr;
  std::vector<sim::Responder> responders_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> servers_;
};

} // namespace swarmlink::direct_usb

#endif
