/*
 * Maps each Status to the text every output shows, and maps that text back. Both directions search
 * one table, so they always agree.
 */
#include "base/status.h"

namespace {

struct StatusName {
  Status status;
  const char* text;
};

constexpr StatusName kStatusNames[] = {
    {Status::kOk, "ok"},
    {Status::kImageNotFound, "ERROR: IMAGE NOT FOUND"},
    {Status::kCascadeNotFound, "ERROR: CASCADE NOT FOUND"},
    {Status::kFaceNotFound, "ERROR: FACE NOT FOUND"},
    {Status::kExceptionThrown, "ERROR: EXCEPTION THROWN!"},
    {Status::kImageTooLarge, "ERROR: IMAGE TOO LARGE"},
    {Status::kFormatNotAccepted, "ERROR: FORMAT NOT ACCEPTED"},
    {Status::kFolderNotReadable, "ERROR: FOLDER NOT READABLE"},
    {Status::kNoImagesInFolder, "ERROR: NO IMAGES IN FOLDER"},
    {Status::kNormalisedImageNameTaken, "ERROR: NORMALISED IMAGE NAME TAKEN"},
    {Status::kAnalysisFailed, "ERROR: ANALYSIS FAILED"},
};

}  // namespace

const char* status_text(Status status) {
  for (const StatusName& name : kStatusNames) {
    if (name.status == status) return name.text;
  }
  // This is a fallback for a value that is not in the table.
  return "ERROR: EXCEPTION THROWN!";  // no such enumerator is ever made
}

bool parse_status(std::string_view text, Status& status) {
  for (const StatusName& name : kStatusNames) {
    // Matching is exact and case-sensitive, so "OK" is refused.
    if (text == name.text) {
      status = name.status;
      return true;
    }
  }
  return false;
}
