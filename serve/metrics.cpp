/*
 * Keeps every service counter behind one mutex, so each recording call and text() may run from any
 * thread. The recording calls only bump counts or set gauges. text() renders them all under the
 * same lock into Prometheus's text format, turning the per-bound histogram counts into cumulative
 * buckets. For the in-flight gauge to return to zero, each request_started must be matched by a
 * request_finished with `started` true.
 */
#include "serve/metrics.h"

#include <algorithm>
#include <cstdio>

// Ten bounds need eleven counts: the last holds analyses slower than 10 s, which show only under
// +Inf. The reason maps start with their known keys at zero, so each series is exported before its
// first event.
Metrics::Metrics()
    : bucket_bounds_{0.05, 0.1, 0.2, 0.3, 0.5, 0.75, 1, 2, 5, 10},
      bucket_counts_(bucket_bounds_.size() + 1),
      connections_refused_{{"client_limit", 0}, {"limit", 0}},
      requests_refused_{{"bad_request", 0}, {"body_limit", 0},   {"budget", 0}, {"deadline", 0},
                        {"format", 0},      {"header_limit", 0}, {"queue", 0}},
      worker_restarts_{{"exit", 0}, {"signal", 0}, {"timeout", 0}} {}

void Metrics::request_started() {
  std::lock_guard<std::mutex> hold(lock_);
  ++in_flight_;
}

void Metrics::request_finished(int code, bool started) {
  std::lock_guard<std::mutex> hold(lock_);
  ++requests_by_code_[code];
  // Only requests counted by request_started leave the gauge, so a refusal while headers are read
  // does not lower it.
  if (started) --in_flight_;
}

void Metrics::analysis_finished(const std::string& status, double seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  ++analyses_by_status_[status];
  ++analyses_;
  analysis_seconds_ += seconds;
  // lower_bound picks the first bound not below `seconds`, so a value equal to a bound falls in
  // that bound's bucket, as le means. For example, 0.3 s goes to index 3 (le 0.3) and 12 s to
  // index 10, past every bound.
  const size_t bucket = std::lower_bound(bucket_bounds_.begin(), bucket_bounds_.end(), seconds) -
                        bucket_bounds_.begin();
  ++bucket_counts_[bucket];
}

void Metrics::set_queue_length(int waiting) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_length_ = waiting;
}

void Metrics::set_open_connections(int open) {
  std::lock_guard<std::mutex> hold(lock_);
  open_connections_ = open;
}

void Metrics::connection_refused(const std::string& reason) {
  std::lock_guard<std::mutex> hold(lock_);
  ++connections_refused_[reason];
}

void Metrics::request_refused(const std::string& reason) {
  std::lock_guard<std::mutex> hold(lock_);
  ++requests_refused_[reason];
}

void Metrics::analysis_dropped() {
  std::lock_guard<std::mutex> hold(lock_);
  ++analyses_dropped_;
}

void Metrics::accept_failed() {
  std::lock_guard<std::mutex> hold(lock_);
  ++accept_errors_;
}

void Metrics::worker_restarted(const std::string& reason) {
  std::lock_guard<std::mutex> hold(lock_);
  ++worker_restarts_[reason];
}

namespace {

// A label value with the three characters Prometheus escapes.
std::string label(const std::string& value) {
  std::string out;
  for (char c : value) {
    // A backslash goes before each backslash and double quote.
    if (c == '\\' || c == '"') out += '\\';
    out += c == '\n' ? 'n' : c;
  }
  return out;
}

std::string number(double value) {
  char text[32];
  // Six significant digits: the bound 0.05 prints as 0.05 and 1 as 1.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// One metric's HELP and TYPE lines.
std::string header(const std::string& name, const std::string& type, const std::string& help) {
  return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A counter with one label, a series per value.
std::string labelled(const std::string& name, const std::string& key, const std::string& help,
                     const std::map<std::string, uint64_t>& counts) {
  // Series come in the map's key order, one line per key, after the HELP and TYPE lines; an empty
  // map leaves just those two.
  std::string out = header(name, "counter", help);
  for (const auto& [value, count] : counts) {
    out += name + "{" + key + "=\"" + label(value) + "\"} " + std::to_string(count) + "\n";
  }
  return out;
}

std::string single(const std::string& name, const std::string& type, const std::string& help,
                   const std::string& value) {
  return header(name, type, help) + name + " " + value + "\n";
}

}  // namespace

std::string Metrics::text() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::map<std::string, uint64_t> by_code;
  // The codes become string labels, which the map then orders as text; for three-digit codes that
  // matches numeric order.
  for (const auto& [code, count] : requests_by_code_) by_code[std::to_string(code)] = count;
  std::string out = labelled("faceprobe_requests_total", "code",
                             "HTTP requests answered, by status code.", by_code) +
                    labelled("faceprobe_analyses_total", "status",
                             "Photos analysed, by the analysis's status.", analyses_by_status_) +
                    header("faceprobe_analysis_seconds", "histogram", "Time one analysis took.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bucket_bounds_.size(); ++i) {
    // Each bucket's line counts every analysis at or below its bound: the sum of the stored counts
    // so far.
    cumulative += bucket_counts_[i];
    out += "faceprobe_analysis_seconds_bucket{le=\"" + number(bucket_bounds_[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  // +Inf uses the total, which also takes in the overflow count that the loop never adds.
  out += "faceprobe_analysis_seconds_bucket{le=\"+Inf\"} " + std::to_string(analyses_) + "\n" +
         "faceprobe_analysis_seconds_sum " + number(analysis_seconds_) + "\n" +
         "faceprobe_analysis_seconds_count " + std::to_string(analyses_) + "\n" +
         single("faceprobe_requests_in_flight", "gauge", "Requests being handled now.",
                std::to_string(in_flight_)) +
         single("faceprobe_queue_length", "gauge", "Requests waiting for an analysis worker.",
                std::to_string(queue_length_)) +
         single("faceprobe_open_connections", "gauge", "Client connections open now.",
                std::to_string(open_connections_)) +
         labelled("faceprobe_connections_refused_total", "reason",
                  "Connections closed as soon as accepted, by reason.", connections_refused_) +
         labelled("faceprobe_requests_refused_total", "reason",
                  "Requests refused before they were handled, by reason.", requests_refused_) +
         single("faceprobe_analyses_dropped_total", "counter",
                "Analyses not run: their client left while they waited.",
                std::to_string(analyses_dropped_)) +
         single("faceprobe_accept_errors_total", "counter",
                "Connections the system could not accept (out of descriptors or memory).",
                std::to_string(accept_errors_)) +
         labelled("faceprobe_worker_restarts_total", "reason",
                  "Worker processes replaced after they died or overran, by reason.",
                  worker_restarts_);
  return out;
}
