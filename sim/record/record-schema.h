// The time-series record of a run: an SQLite database whose layout docs/record.md describes table by
// table, with example queries. The layout carries a version (PRAGMA user_version); a reader refuses
// a record of another version instead of misreading it.
#ifndef SWARMLINK_SIM_RECORD_SCHEMA_H
#define SWARMLINK_SIM_RECORD_SCHEMA_H

#include "world-stream.h"

#include <string_view>

namespace swarmlink::sim {

// Version 2 added the odometry, the step counters, the accelerometer and the flag bytes to the
// samples, the end pose to the robots and the seconds lost to stalls to the run; the reader reads
// version 1 records as well. Version 3 added the base station that served each sampled exchange and
// the number of base stations of the run; older records had one, and read so. Version 4 added the
// speed of the run (asked for, run at, kept) and its transport; older records ran at ×1 over USB.
inline constexpr int kRecordSchemaVersion = 4;
inline constexpr int kOldestReadableRecordSchema = 1;

// At most this many sample rows per second of simulated time, in all: each robot gets an equal
// share, whatever the number of robots.
inline constexpr double kRecordRowsPerSecond = 1000;

// The tables, for a new database (without the indexes, made at the end of a run).
std::string_view recordSchemaSql();
// The indexes that make per-robot queries fast; made when the run ends, so that writing during the
// run stays cheap. A record of a run that did not end has none, and reads all the same.
std::string_view recordIndexSql();

// The event's kind as the record's event table names it ("collision", "answers lost", ...).
std::string_view eventKindName(WorldEventKind kind);
// The wall a collision hit, as the event table names it ("left", "right", "bottom", "top").
std::string_view wallName(std::uint32_t wall);

} // namespace swarmlink::sim

#endif
