// Every message between a front end and its worker processes. Each travels
// as one frame of the worker's channel (channel.h):
//
//   worker -> front end, once, confined and ready:  greeting ("ok PID")
//                                        or refusal ("error WHY")
//   front end -> worker, one photo:                 AnalysisRequest
//   worker -> front end, its answer:                AnalysisAnswer
//
// A request or an answer is a list of fields, each its length as 8 bytes,
// little-endian, then its bytes; flags are "1" or "". An answer is checked
// before it is believed: a worker may have been taken over by its photo.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/status.h"

std::string greeting(pid_t pid);
std::string refusal(const std::string& why);
// The worker's pid from its greeting; false with `error` for a refusal or
// anything else.
bool read_greeting(const std::string& message, pid_t& pid, std::string& error);

struct AnalysisRequest {
  // A photo file and the files to write (faceprobe-batch), or "" with the
  // photo's bytes in `photo` (faceprobe-serve).
  std::string photo_path;
  std::string output_path;     // the normalised image; "" for none
  std::string annotated_path;  // the annotated face; "" for none
  std::string photo;
  bool with_normalised = false;  // the normalised JPEG wanted in the answer
};

struct AnalysisAnswer {
  Status status = Status::kOk;
  std::string text;  // one line, with its line break: the TSV row or JSON
  std::string write_error;
  bool normalised_written = false;
  bool annotated_written = false;
};

std::string encode_request(const AnalysisRequest& request);
bool decode_request(const std::string& message, AnalysisRequest& request);
std::string encode_answer(const AnalysisAnswer& answer);
// False for anything a worker's own code does not send: fields missing or
// left over, a status that is not one, a text that is not one whole line.
bool decode_answer(const std::string& message, AnalysisAnswer& answer);
