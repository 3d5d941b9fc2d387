// faceprobe-serve: faceprobe's analysis as an HTTP service (serve/run_service.h).
#include <iostream>

#include "serve/run_service.h"

int main(int argc, char** argv) {
  ServeOptions options;
  ServeEnd end{2, ""};
  if (parse_command_line(argc, argv, options, end.status, end.error)) end = run_service(options);
  if (!end.error.empty()) std::cerr << "faceprobe-serve: " + end.error + "\n" << std::flush;
  return end.status;
}
