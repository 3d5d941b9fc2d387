// faceprobe-batch: faceprobe's analysis over many photos (batch/batch_run.h).
#include <iostream>

#include "base/stages_isa.h"
#include "batch/batch_run.h"

int main(int argc, char** argv) {
  BatchOptions options;
  // Exit status 2 with the usage text stands when option parsing fails.
  BatchEnd end{2, "", true};
  if (parse_options(argc, argv, options, end.error)) {
    if (options.help || options.version) {
      // Help or version output goes to standard output and returns 0 without running a batch.
      std::cout << (options.help ? kUsage : version_line("faceprobe-batch") + "\n");
      return 0;
    }
    end = run_batch(options);
  }
  tell_end(end);
  return end.status;
}
