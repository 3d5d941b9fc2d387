/*
 * Turns one photo's result into one line of the batch table, TSV or JSONL, and builds the TSV
 * header row once, at static initialisation. A TSV line is built field by field in the header's
 * column order. Each text field passes through tsv_escape, so a line always has exactly the
 * header's tab count. Fields that mean nothing for a failed status stay empty. JSONL lines are
 * built with the Json helpers from analysis/json_result.h.
 */
#include "batch/result_line.h"

#include <cstdio>

#include "analysis/json_result.h"

// Each byte is copied or replaced by a backslash escape, so a field never holds a tab or a line
// break. For example, "a<TAB>b" becomes "a\tb" and byte 0x01 becomes "\x01". Bytes from 0x80 up
// pass unchanged. The backslash itself is escaped first in the switch, which keeps every escape
// unambiguous.
std::string tsv_escape(const std::string& field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      // A field that begins with a quote would open a quoted field for a
      // CSV reader (pandas' among them), swallowing the tabs that follow.
      case '"':
        out += "\\x22";
        break;
      default:
        // Other control bytes, so that a name cannot drive a terminal.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          // Four characters such as "\x1f", plus the terminating NUL.
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

// For an ok result, "normalised" is JSON null when no normalised file was written. "annotated"
// appears only when a picture was written.
std::string jsonl_line(const std::string& path, const PhotoResult& result) {
  Json line;
  set_name_field(line, "path", path);
  line["status"] = status_text(result.status);
  add_analysis_fields(line, result);
  if (result.status == Status::kOk) {
    if (result.normalised_path.empty()) {
      line["normalised"] = nullptr;
    } else {
      set_name_field(line, "normalised", result.normalised_path);
    }
    if (!result.annotated_path.empty()) set_name_field(line, "annotated", result.annotated_path);
  }
  if (!result.write_error.empty()) set_name_field(line, "write_error", result.write_error);
  return json_text(line) + "\n";
}

}  // namespace

namespace {

std::string make_tsv_header() {
  std::string header =
      "path\tstatus\tbrightness\tpitch\tyaw\troll\tnormalised\trecord\tmessage\tpose_fit";
  // One q_ column per kQualityComponents entry. result_line writes one field per
  // result.quality.components, and the two counts must agree for the tab count that table.cpp
  // checks.
  for (const QualityComponentKind& kind : kQualityComponents) {
    header += std::string("\tq_") + kind.name;
  }
  return header + "\n";
}

// A component's score or, for our own measures, its value; empty where not
// defined.
std::string quality_field(const QualityComponent& component) {
  if (!component.defined) return "";
  if (component.scored) return std::to_string(component.score);
  char text[32];
  // A measured value, with six significant digits: 0.1234567 becomes "0.123457".
  std::snprintf(text, sizeof text, "%.6g", component.value);
  return text;
}

}  // namespace

const std::string kTsvHeader = make_tsv_header();

std::string result_line(const std::string& path, const PhotoResult& result, OutputFormat format) {
  if (format == OutputFormat::kJsonl) return jsonl_line(path, result);
  const bool ok = result.status == Status::kOk;
  // The fields must follow make_tsv_header's column order: path, status, brightness, three angles,
  // normalised, record, message, pose_fit, then the q_ columns.
  std::string line = tsv_escape(path) + "\t" + tsv_escape(status_text(result.status)) + "\t";
  if (ok) line += std::to_string(result.brightness);
  for (double angle : {result.pose.pitch, result.pose.yaw, result.pose.roll}) {
    line += "\t";
    if (ok && result.pose.solved) line += format_pose_angle(angle);
  }
  line += "\t" + tsv_escape(result.normalised_path) + "\t";
  if (ok) line += tsv_escape(result.payload);
  // A failed result's payload is its message. An ok result's payload went to the record column
  // instead.
  std::string message = ok ? "" : result.payload;
  // For example, payload "no face" with write_error "disk full" gives "no face; disk full".
  if (!result.write_error.empty()) message += (message.empty() ? "" : "; ") + result.write_error;
  line += "\t" + tsv_escape(message) + "\t";
  if (ok && result.pose.solved) line += format_pose_angle(result.pose.fit);
  for (const QualityComponent& component : result.quality.components) {
    line += "\t";
    if (ok && result.quality_measured) line += quality_field(component);
  }
  return line + "\n";
}
