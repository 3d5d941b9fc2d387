#include "serve/run_service.h"

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "analysis/photo_analysis.h"
#include "cores/cpu_count.h"
#include "cores/task_pool.h"
#include "serve/http_server.h"
#include "serve/memory_budget.h"
#include "serve/routes.h"
#include "serve/upload_task.h"
#include "startup/front_end.h"

namespace fs = std::filesystem;

namespace {

bool split_listen(const std::string& listen, std::string& host, int& port) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  const long value = std::strtol(listen.c_str() + colon + 1, &end, 10);
  if (colon + 1 == listen.size() || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

ServeEnd run_service(const ServeOptions& options) {
  std::string host;
  int port = 0;
  if (!split_listen(options.listen, host, port)) {
    return {2, "--listen takes ADDR:PORT, not " + options.listen};
  }
  signal(SIGPIPE, SIG_IGN);
  const int jobs = analysis_jobs(options.jobs);
  quiet_opencv(jobs);  // before the formats are tried below
  Service service;
  service.limits.max_pixels = options.max_pixels;
  std::string error;
  if (!parse_formats(options.formats, service.limits.formats, error)) return {2, error};
  if (!options.no_sandbox && (service.limits.formats & kFileDecodedFormats)) {
    return {2, "--formats: OpenCV decodes " +
                   format_names(service.limits.formats & kFileDecodedFormats) +
                   " only through a temporary file, which a confined worker cannot write; "
                   "leave them out or give --no-sandbox"};
  }
  const int64_t budget = options.max_memory > 0 ? options.max_memory : default_memory_budget();
  if (photo_cost(options.max_pixels) > budget) {
    return {2, "--max-memory " + memory_text(budget) + " cannot hold one photo of --max-pixels " +
                   std::to_string(options.max_pixels) + " (" +
                   memory_text(photo_cost(options.max_pixels)) +
                   ", at 16 MiB and 20 bytes a pixel): raise --max-memory or lower --max-pixels"};
  }
  std::string data_dir;
  std::unique_ptr<AnalysisModels> models = load_models(options.data_dir, data_dir, error);
  if (!models) return {2, error};
  // Analyses run on several threads, and glibc would give each its own
  // malloc arena, each keeping the photos' freed buffers: memory would creep
  // up with every thread that ever analysed. A few shared arenas hold it flat.
  mallopt(M_ARENA_MAX, jobs);
  std::string scratch = (fs::temp_directory_path() / "faceprobe-serve-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) {
    std::ostringstream where;  // quoted, as a path streams
    where << fs::temp_directory_path();
    return {2, "cannot create a private folder under " + where.str()};
  }
  service.scratch = scratch;
  // OpenCV's own temporary files (the formats it decodes from memory only
  // through a file, --no-sandbox) go to each worker's folder in it.
  ::setenv("OPENCV_TEMP_PATH", scratch.c_str(), 1);
  // While this process has one thread.
  service.workers = start_workers(
      std::move(models),
      [&service](const AnalysisModels& loaded) { return upload_task(loaded, service.limits); },
      {jobs, options.no_sandbox ? Confinement::kNone : Confinement::kStrict,
       worker_address_space(options.max_pixels), options.analysis_timeout, give_back_cores_of,
       "faceprobe-serve", scratch, options.photos_per_worker},
      error);
  if (!service.workers) {
    fs::remove_all(service.scratch);
    return {2, error};
  }
  service.pool = std::make_unique<AnalysisQueue>(
      jobs, options.queue, budget,
      [&service](int waiting) { service.metrics.set_queue_length(waiting); });

  boost::asio::io_context io;
  HttpServer server(io, options.limits, service_routes(service), service.metrics);
  service.draining = [&server] { return server.draining(); };
  int bound = 0;
  if (!server.listen(host, port, bound, error)) {
    fs::remove_all(service.scratch);
    return {2, "cannot listen on " + options.listen + ": " + error};
  }
  std::cout << "faceprobe-serve: listening on http://"
            << options.listen.substr(0, options.listen.rfind(':')) << ":" << bound << std::endl;

  // SIGTERM, SIGINT or SIGHUP: stop accepting, answer what was accepted,
  // then the I/O threads run out of work and the service exits 0.
  boost::asio::signal_set stop(io, SIGTERM, SIGINT, SIGHUP);
  stop.async_wait([&server](const boost::system::error_code& ec, int) {
    if (!ec) server.drain();
  });
  // A few I/O threads hold every connection; the analyses run on the pool.
  std::vector<std::thread> io_threads;
  for (int i = 1; i < std::min(usable_cpus(), 4); ++i) io_threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& thread : io_threads) thread.join();
  service.pool.reset();
  service.workers.reset();
  std::error_code ignored;
  fs::remove_all(service.scratch, ignored);
  return {0, ""};
}
