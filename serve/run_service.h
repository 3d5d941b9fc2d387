// faceprobe-serve's run: faceprobe's analysis as an HTTP service. The data
// files are loaded once; each POST /analyse carries one image file's bytes
// (or a form with the photo) and gets one JSON object back, the analysis
// faceprobe makes of the same bytes. Here the parts are wired together.
#pragma once

#include <string>

#include "serve/serve_options.h"

// How the service ends: its exit status and, where it could not start, why.
struct ServeEnd {
  int status = 0;
  std::string error;
};

// Listens until SIGTERM, SIGINT or SIGHUP, then answers what it accepted.
ServeEnd run_service(const ServeOptions& options);
