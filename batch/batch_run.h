// faceprobe-batch's run: faceprobe's analysis over many photos, with the data
// files loaded once and the photos shared among worker processes. One result
// line per photo on standard output (or --output), in input order, each
// flushed as soon as it and every line before it are done.
#pragma once

#include <string>

#include "batch/options.h"

// How a run ends: its exit status and, where it could not do all it was
// asked, why (after a usage error, the usage follows).
struct BatchEnd {
  int status = 0;
  std::string error;
  bool usage = false;
};

// Says why the run ended, if it says anything: "faceprobe-batch: ERROR" on
// standard error.
void tell_end(const BatchEnd& end);

// Analyses every photo `options` name and writes their lines and files.
// Where threads may still wait on an input that stays open (standard output
// failed, a stop signal, a table that is not the input's), it ends the
// process itself, after tell_end.
BatchEnd run_batch(BatchOptions& options);
