// The files libfaketime leaves in /dev/shm. Each process that loads it with no clock to share yet
// makes a shared memory segment and a semaphore named after its process id, and passes their names
// on to what it starts (FAKETIME_SHARED), so that forked and exec'd children read the same clock.
// Only a normal exit of that process removes them: a program ended by a signal, as swarmsim ends
// one at the duration's end, or one that replaced itself by exec, leaves them behind.
#ifndef SWARMLINK_SIM_SWARMSIM_FAKE_CLOCK_FILES_H
#define SWARMLINK_SIM_SWARMSIM_FAKE_CLOCK_FILES_H

#include <sys/types.h>

namespace swarmlink::sim {

// Removes the segment and the semaphore named after `pid`, if they are there. Only once every
// process that may use them has ended: after the run, when its processes are gone.
void removeFakeClockFiles(pid_t pid);

} // namespace swarmlink::sim

#endif
