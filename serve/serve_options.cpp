/*
 * Fills ServeOptions from faceprobe-serve's arguments, writing the HTTP limits straight into
 * options.limits. CLI11 checks each given value against its range while parsing; an absent option
 * keeps the default set in ServeOptions or HttpLimits. Help, version and parse errors end the
 * program with a status instead of a run. The older --read-timeout goes into a local and is
 * applied only after a successful parse.
 */
#include "serve/serve_options.h"

#include <CLI/CLI.hpp>

#include "base/stages_isa.h"
#include "cores/task_pool.h"

// True only when the run should go ahead; status and error are then left as the caller set them,
// so main's status 2 is replaced by run_service's result.
bool parse_command_line(int argc, char** argv, ServeOptions& options, int& status,
                        std::string& error) {
  CLI::App app{"faceprobe-serve: faceprobe's face analysis as an HTTP service"};
  // A reference, so the options bound to limits fill options.limits itself rather than a copy.
  HttpLimits& limits = options.limits;
  app.set_version_flag("--version", version_line("faceprobe-serve"));
  app.add_option("--listen", options.listen, "ADDR:PORT to listen on (port 0: any free port)")
      ->capture_default_str();
  app.add_option("--data", options.data_dir,
                 "folder of the three data files (default: the working directory when they "
                 "are all there, else " FACEPROBE_DATA_DIR ")");
  // The range applies only to a value that is given, so the default 0 still means one worker per
  // core, while an explicit --jobs 0 is refused.
  app.add_option("--jobs", options.jobs, "analysis workers (default: one per core)")
      ->check(CLI::Range(1, kMostWorkers));
  app.add_option("--queue", options.queue, "requests that may wait for a worker; beyond: 503")
      ->check(CLI::Range(0, 100000))
      ->capture_default_str();
  // Accepts from 1 byte up to 1 << 34 bytes, which is 16 GiB.
  app.add_option("--max-body", limits.max_body, "largest request body in bytes; beyond: 413")
      ->check(CLI::Range(size_t{1}, size_t{1} << 34))
      ->capture_default_str();
  app.add_option("--max-pixels", options.max_pixels,
                 "refuse photos of more pixels, from the header where it is read")
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40))
      ->capture_default_str();
  app.add_option("--formats", options.formats,
                 "image formats analysed, known by their first bytes; others: 415 (jpeg, png, "
                 "webp, bmp, tiff, pnm, jp2, sunraster, hdr, exr, pfm)")
      ->capture_default_str();
  // AsSizeValue turns a number with a size suffix into bytes; without the option max_memory stays
  // 0, and run_service is left to pick the default budget.
  app.add_option("--max-memory", options.max_memory,
                 "bytes the analyses in flight may hold (16 MiB + 20 bytes a pixel each), "
                 "suffixes KiB, MiB, GiB; default: half the cgroup's or the machine's memory")
      ->transform(CLI::AsSizeValue(false));
  app.add_option("--analysis-timeout", options.analysis_timeout,
                 "seconds a photo's analysis may take; past it: its worker process is stopped "
                 "and the request answered 503")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  app.add_option("--photos-per-worker", options.photos_per_worker,
                 "photos a worker process analyses before it is replaced, after its last "
                 "answer (0: no bound; 1: a process per photo, at a cost)")
      ->check(CLI::Range(0, 1 << 30))
      ->capture_default_str();
  app.add_flag("--no-sandbox", options.no_sandbox,
               "analyse in worker processes that are not confined (for a kernel without "
               "seccomp, or to accept sunraster, hdr, exr or pfm)");
  app.add_option("--header-timeout", limits.header_seconds,
                 "seconds for a request's whole header; past it: 408 and close")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_option("--body-timeout", limits.body_seconds,
                 "seconds for a body, plus one per --min-upload-rate bytes declared; past "
                 "it: 408 and close")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_option("--min-upload-rate", limits.min_rate,
                 "bytes per second a body's deadline allows for beyond --body-timeout")
      ->check(CLI::Range(int64_t{1024}, int64_t{1} << 40))
      ->capture_default_str();
  // 0 marks the option as absent, since a given value must be at least 1.
  int read_timeout = 0;
  app.add_option("--read-timeout", read_timeout,
                 "sets --header-timeout and --body-timeout together (kept for old scripts)")
      ->check(CLI::Range(1, 3600));
  app.add_option("--keep-alive", limits.keep_alive_seconds,
                 "seconds a kept connection may wait for its next request")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_option("--drain-timeout", limits.drain_seconds,
                 "seconds a stop signal leaves requests in hand to finish; then their "
                 "connections close")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_option("--max-header", limits.max_header,
                 "largest request header in bytes, also a chunk's size line and the trailer; "
                 "beyond: 431 and close")
      ->check(CLI::Range(size_t{1024}, size_t{1} << 20))
      ->capture_default_str();
  app.add_option("--max-connections", limits.max_connections,
                 "connections held at once; beyond: closed as soon as accepted")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--max-connections-per-client", limits.max_per_client,
                 "connections one client address may hold (0: no limit; behind a proxy every "
                 "client is the proxy)")
      ->check(CLI::Range(0, 1 << 20))
      ->capture_default_str();
  // At least 1 << 20 bytes (1 MiB) may be held at once.
  app.add_option("--max-buffered", limits.max_buffered,
                 "bytes of bodies held at once, read or being analysed; beyond: 503")
      ->check(CLI::Range(size_t{1} << 20, size_t{1} << 40))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // app.exit prints the help text and returns status 0; nothing is put in error, so main prints
    // no message.
    status = app.exit(e);
    return false;
  } catch (const CLI::CallForVersion& e) {
    status = app.exit(e);
    return false;
  } catch (const CLI::ParseError& e) {
    // error becomes CLI11's message, a line break, then the whole help text, which main writes to
    // standard error followed by a final line break.
    std::string help = app.help();
    if (!help.empty() && help.back() == '\n') help.pop_back();  // the caller ends the line
    error = std::string(e.what()) + "\n" + help;
    status = 2;
    return false;
  }
  // Applied after parsing, so it wins whatever the order on the command line: --header-timeout 5
  // --read-timeout 30 leaves both timeouts at 30 seconds.
  if (read_timeout > 0) limits.header_seconds = limits.body_seconds = read_timeout;
  return true;
}
