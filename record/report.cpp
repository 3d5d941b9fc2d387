/*
 * Builds the result record as one string: comma-joined landmark coordinates, then brightness and
 * the angles, each after "||", then writes it to standard output. Each append only concatenates,
 * so callers must make the calls in record order.
 */
#include "record/report.h"

#include <cmath>
#include <iostream>

void append_landmark_segment(std::string& report, const AnalysisState& state) {
  std::string segment;
  for (int i = 0; i < state.landmark_count; ++i) {
    segment += std::to_string(state.landmarks[i].x);
    segment += ',';
    segment += std::to_string(state.landmarks[i].y);
    segment += ',';
  }
  // Drops the comma the loop leaves after the last value: points (1,2),(3,4) give "1,2,3,4". With
  // no landmarks, nothing is appended.
  if (!segment.empty()) segment.pop_back();
  report += segment;
}

void append_brightness_segment(std::string& report, int32_t percentage) {
  report += "||" + std::to_string(percentage);
}

std::string format_angle(double angle) {
  if (std::isnan(angle)) return "nan";
  if (std::isinf(angle)) return angle > 0 ? "inf" : "-inf";
  return std::to_string(angle);
}

void append_angle_segment(std::string& report, const AnalysisState& state) {
  report += "||" + format_angle(state.reported_angles[0]) + "," +
            format_angle(state.reported_angles[1]) + "," + format_angle(state.reported_angles[2]);
}

bool write_report(const std::string& report) {
  std::cout << report;
  std::cout.flush();
  // The stream state reflects a failure in either the write or the flush.
  return static_cast<bool>(std::cout);
}
