// The line a run that fails ends with on standard error, and the hold that keeps it the
// last line there.
//
// A failure that nobody sees on a screen is told in one line on standard error:
// "VellClientServices: <heading>: <failure>". Standard error also carries the log, and
// after a failure the run still winds down (the UI loop ends, the agent stops, the
// telemetry sends what it holds), logging as it goes. So that the failure's own line
// comes after all of that, a FailureLineHold keeps the line while it lives (RunMain
// holds one for the whole run) and writes it when it ends, as the run's last word; a
// process that ends without unwinding (EndProcessAtOnce) writes it first. The first line
// kept is the one written: it tells the failure that ended the run, and a later line for
// the run's result says the same again. Without a hold a line is written at once.
//
// A run that succeeds may end with a line too: what its reader is to do next (root's
// install of a group's client names the command with which a member starts it). Kept the
// same way while a hold lives (WriteClosingLine), it is written when the hold ends, after
// everything the run's end still logs, and before the failure's line where the run
// failed after all.
//
// Thread-safety: any thread.
#pragma once

#include <string>

#include "base/Failure.h"

namespace Vell {

class FailureLineHold {
 public:
  FailureLineHold();
  // Writes the line kept meanwhile, when no other hold lives on.
  ~FailureLineHold();
  FailureLineHold(const FailureLineHold&) = delete;
  FailureLineHold& operator=(const FailureLineHold&) = delete;

  // Writes the line kept so far now, for a process about to end without unwinding.
  static void WriteKeptLine();
};

// Writes, or keeps while a hold lives, "VellClientServices: <heading>: <failure>": the
// heading is the localized `headingKey`, or when it is empty that of the failure's error
// screen; where no text is loaded for it (a run that never made a window) the line is
// "VellClientServices: <failure>". The failure's control characters, and bytes that are
// no UTF-8, are written escaped (Text::Printable), so that the line stays one.
void WriteFailureLine(const Failure& failure, const std::string& headingKey = "");

// Writes, or keeps while a hold lives, "VellClientServices: <text>" as the run's closing
// line; a later closing line takes the place of one kept.
void WriteClosingLine(const std::string& text);

}  // namespace Vell
