#include "fake-clock-files.h"

#include <semaphore.h>
#include <sys/mman.h>

#include <string>

namespace swarmlink::sim {

void removeFakeClockFiles(pid_t pid) {
  // A process that exited by itself has removed them already; nothing else can fail that matters.
  ::shm_unlink(("/faketime_shm_" + std::to_string(pid)).c_str());
  ::sem_unlink(("/faketime_sem_" + std::to_string(pid)).c_str());
}

} // namespace swarmlink::sim
