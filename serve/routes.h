// What faceprobe-serve answers: POST /analyse with an image file's bytes (or
// a form's photo part), GET /healthz, /readyz and /metrics.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "analysis/photo_analysis.h"
#include "serve/analysis_queue.h"
#include "serve/http_server.h"
#include "serve/metrics.h"
#include "workers/worker_processes.h"

// Everything the routes share; safe to use from every thread at once.
struct Service {
  PhotoLimits limits;
  // Private folder where OpenCV puts the temporary files of formats it does
  // not decode from memory (without the sandbox, which refuses them).
  std::filesystem::path scratch;
  Metrics metrics;
  std::unique_ptr<WorkerProcesses> workers;  // one slot for each thread of `pool`
  std::unique_ptr<AnalysisQueue> pool;
  std::function<bool()> draining;  // true once the service stops taking work
};

RequestHandler service_routes(Service& service);
