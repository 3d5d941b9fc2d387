// faceprobe-serve's command line.
#pragma once

#include <cstdint>
#include <string>

#include "serve/http_server.h"

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";
  std::string data_dir;  // empty: looked for, as by faceprobe-batch
  int jobs = 0;          // 0: one per core
  int queue = 16;
  int64_t max_pixels = 100000000;
  std::string formats = "jpeg,png,webp";
  int64_t max_memory = 0;  // 0: default_memory_budget()
  double analysis_timeout = 60;
  int photos_per_worker = 32;  // 0: no bound
  bool no_sandbox = false;
  HttpLimits limits;
};

// Parses the command line. False where the program ends at once: with
// status 0 after --help or --version (printed), or 2 with `error`.
bool parse_command_line(int argc, char** argv, ServeOptions& options, int& status,
                        std::string& error);
