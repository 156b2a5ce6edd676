#pragma once

// How one device's run (in station mode, one board) ended, as the summary,
// the station's lines and the report name it.
enum class Result {
  kDone,         // every frame acknowledged
  kBadAck,       // a wrong ack without --retry
  kHungUp,       // the tty went away
  kStalled,      // the line took no byte for the whole write stall limit
  kAborted,      // the run aborted (or could not be started)
  kKilled,       // ended by a signal of its own
  kTimedOut,     // not finished within --timeout: ended by the flasher
  kInterrupted,  // the run was stopped by a signal before the device was done (the last)
};

// The result's word: "done", "bad-ack", "hung-up", "stalled", "aborted",
// "killed", "timed-out", "interrupted".
const char* result_text(Result r);
