// The cost of handing a photo to a confined worker process and taking its
// answer back: a request of N bytes sent, an answer of 64 KiB (about a
// normalised image in base64) returned, 200 times per size; prints the
// median and the 95th percentile in microseconds.
// Usage: worker_round_trip
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "workers/worker_processes.h"

int main() {
  WorkerProcesses workers(
      [] {
        return [](const AnalysisRequest&) {
          return AnalysisAnswer{Status::kOk, std::string(64 << 10, 'a') + "\n", "", false, false};
        };
      },
      {1, Confinement::kStrict, int64_t{1} << 30, 60, nullptr, "worker_round_trip", ""});
  std::string error;
  if (!workers.start(error)) {
    std::fprintf(stderr, "worker_round_trip: %s\n", error.c_str());
    return 1;
  }
  std::printf("request bytes\tmedian us\tp95 us\n");
  for (const size_t size :
       {size_t{1} << 10, size_t{100} << 10, size_t{1} << 20, size_t{5} << 20, size_t{20} << 20}) {
    AnalysisRequest request;
    request.photo = std::string(size, 'x');
    std::vector<double> micros;
    for (int i = 0; i < 200; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!workers.run(0, request).answered) return 1;
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%zu\t%.0f\t%.0f\n", size, micros[micros.size() / 2],
                micros[micros.size() * 95 / 100]);
  }
  return 0;
}
