// How the analysis of one photo ended: "ok", or the error line that faceprobe
// prints, or one that faceprobe-batch and faceprobe-serve add. The text is
// what every output shows (the line, the TSV's status column, the JSON's
// "status", the metrics' label).
#pragma once

#include <string_view>

enum class Status {
  kOk,
  kImageNotFound,
  kCascadeNotFound,
  kFaceNotFound,
  kExceptionThrown,
  kImageTooLarge,             // refused from its header, or once decoded
  kFormatNotAccepted,         // not among --formats
  kFolderNotReadable,         // faceprobe-batch: a folder it was given
  kNoImagesInFolder,          // faceprobe-batch
  kNormalisedImageNameTaken,  // faceprobe-batch: another photo writes it
  kAnalysisFailed,            // its worker process died or overran
};

const char* status_text(Status status);

// The status whose text is `text`; false for any other text.
bool parse_status(std::string_view text, Status& status);
