/*
 * Holds the fixed text of a record: the SQL that lays out its tables and indexes, and the words
 * its event table stores for kinds and walls. The writer runs the table SQL in the transaction
 * that also sets user_version, fills the rows during the run, and runs the index SQL once the end
 * figures are committed. The functions keep no state and return views of static text, which stay
 * valid for the life of the program.
 */
#include "record-schema.h"

namespace swarmlink::sim {

std::string_view recordSchemaSql() {
  // Column order matters in sample and event: the writer inserts into both without naming columns
  // and binds by position, so writeSample must bind its 45 values in exactly this order. The CHECK
  // on id keeps run to a single row, the one that each update finds with id = 1. Columns without
  // NOT NULL can stay empty, such as the end figures until finish() fills them. Thinning a record
  // in memory relies on the implicit rowid of sample and event.
  return R"sql(
CREATE TABLE run (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  program TEXT NOT NULL,
  arguments TEXT NOT NULL,
  seed INTEGER NOT NULL,
  arena TEXT NOT NULL,
  arena_source TEXT NOT NULL,
  started_at TEXT NOT NULL,
  duration_requested REAL,
  sample_interval REAL NOT NULL,
  ended INTEGER NOT NULL DEFAULT 0,
  wall_seconds REAL,
  simulated_seconds REAL,
  exit_status INTEGER,
  ended_how TEXT,
  program_exit_code INTEGER,
  program_signal INTEGER,
  exchanges INTEGER,
  exchanges_per_second REAL,
  slowest_second INTEGER,
  simulator_cpu_seconds REAL,
  program_cpu_seconds REAL,
  unknown_addresses TEXT,
  samples_dropped INTEGER NOT NULL DEFAULT 0,
  events_dropped INTEGER NOT NULL DEFAULT 0,
  seconds_lost REAL,
  base_stations INTEGER NOT NULL DEFAULT 1,
  speed_asked TEXT NOT NULL DEFAULT '1',
  speed REAL NOT NULL DEFAULT 1,
  speed_kept REAL,
  transport TEXT NOT NULL DEFAULT 'usb'
);
CREATE TABLE robot (
  address INTEGER PRIMARY KEY,
  place INTEGER NOT NULL,
  start_x REAL NOT NULL,
  start_y REAL NOT NULL,
  start_heading REAL NOT NULL,
  answer_loss REAL NOT NULL,
  battery_start_adc REAL NOT NULL,
  distance_mm REAL,
  collisions INTEGER,
  commands_received INTEGER,
  answers_given INTEGER,
  answers_lost INTEGER,
  battery_end_adc REAL,
  battery_end_percent INTEGER,
  fell_off INTEGER,
  end_x REAL,
  end_y REAL,
  end_heading REAL
);
CREATE TABLE sample (
  time REAL NOT NULL,
  address INTEGER NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  heading REAL NOT NULL,
  left_speed INTEGER NOT NULL,
  right_speed INTEGER NOT NULL,
  left_mm_s REAL NOT NULL,
  right_mm_s REAL NOT NULL,
  red INTEGER NOT NULL,
  green INTEGER NOT NULL,
  blue INTEGER NOT NULL,
  prox0 INTEGER NOT NULL, prox1 INTEGER NOT NULL, prox2 INTEGER NOT NULL, prox3 INTEGER NOT NULL,
  prox4 INTEGER NOT NULL, prox5 INTEGER NOT NULL, prox6 INTEGER NOT NULL, prox7 INTEGER NOT NULL,
  ambient0 INTEGER NOT NULL, ambient1 INTEGER NOT NULL, ambient2 INTEGER NOT NULL, ambient3 INTEGER NOT NULL,
  ambient4 INTEGER NOT NULL, ambient5 INTEGER NOT NULL, ambient6 INTEGER NOT NULL, ambient7 INTEGER NOT NULL,
  ground0 INTEGER NOT NULL, ground1 INTEGER NOT NULL, ground2 INTEGER NOT NULL, ground3 INTEGER NOT NULL,
  battery INTEGER NOT NULL,
  answered INTEGER NOT NULL,
  odometry_x REAL NOT NULL,
  odometry_y REAL NOT NULL,
  odometry_heading REAL NOT NULL,
  left_steps INTEGER NOT NULL,
  right_steps INTEGER NOT NULL,
  acc_x INTEGER NOT NULL,
  acc_y INTEGER NOT NULL,
  acc_z INTEGER NOT NULL,
  flags0 INTEGER NOT NULL,
  flags1 INTEGER NOT NULL,
  station INTEGER NOT NULL
);
CREATE TABLE event (
  time REAL NOT NULL,
  address INTEGER NOT NULL,
  kind TEXT NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  hit TEXT,
  hit_robot INTEGER,
  hit_name TEXT,
  until REAL,
  count INTEGER
);
)sql";
}

std::string_view recordIndexSql() {
  // With address first and time second, the rows of one robot lie together in time order, so a
  // time window is one contiguous range.
  return R"sql(
CREATE INDEX IF NOT EXISTS sample_by_robot ON sample (address, time);
CREATE INDEX IF NOT EXISTS event_by_robot ON event (address, time);
)sql";
}

std::string_view eventKindName(WorldEventKind kind) {
  switch (kind) {
  case WorldEventKind::Collision:
    return "collision";
  case WorldEventKind::AnswersLost:
    return "answers lost";
  case WorldEventKind::Sleep:
    return "sleep";
  case WorldEventKind::Wake:
    return "wake";
  case WorldEventKind::SensorCalibration:
    return "sensor calibration";
  case WorldEventKind::OdometryCalibration:
    return "odometry calibration";
  case WorldEventKind::FellOff:
    return "fell off";
  case WorldEventKind::Moved:
    return "moved";
  }
  // Reached only by a value outside the cases above.
  return "unknown";
}

std::string_view wallName(std::uint32_t wall) {
  static constexpr std::string_view kNames[] = {"left", "right", "bottom", "top"};
  // The number is the position in kNames: 2 gives "bottom", while 4 or more gives the plain "wall"
  // instead of reading past the array.
  return wall < 4 ? kNames[wall] : "wall";
}

} // namespace swarmlink::sim
