// The run of a World driven by hand, kept as swarmsim keeps it: a record in memory that hears the
// world's stream from the start, and at the end the summary that the pictures and the report show.
#ifndef SWARMLINK_TESTS_RUN_CAPTURE_H
#define SWARMLINK_TESTS_RUN_CAPTURE_H

#include "record-writer.h"
#include "run-summary.h"
#include "world.h"

#include <stdexcept>

namespace swarmlink::test {

using sim::RecordedRunEnd;
using sim::RecordWriter;
using sim::RunSummary;
using sim::World;

class RunCapture {
 public:
  explicit RunCapture(World &world) : world_(world), writer_({}, world.spec(), {}) {
    world_.subscribe(writer_);
  }
  ~RunCapture() { world_.unsubscribe(writer_); }
  RunCapture(const RunCapture &) = delete;
  RunCapture &operator=(const RunCapture &) = delete;

  // Writes what the record holds so far: a world driven faster than real time outruns the
  // writer's ring of 16 s of exchanges unless its loop calls this every few seconds of its time.
  void sync() { writer_.flush(); }

  // Ends the record with the robots as they are now and reads it back; once.
  RunSummary summary() {
    world_.publishNow();
    world_.unsubscribe(writer_);
    RecordedRunEnd end;
    end.simulatedSeconds = world_.time();
    end.endedHow = "exited";
    writer_.finish(end);
    auto record = writer_.takeInMemoryRecord();
    if (!record) throw std::logic_error("the run's record was read already");
    if (record->run().samplesDropped > 0)
      throw std::logic_error("the record dropped samples: sync() more often");
    return sim::summariseRecord(*record);
  }

 private:
  World &world_;
  RecordWriter writer_;
};

} // namespace swarmlink::test

#endif
