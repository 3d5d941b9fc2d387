/*
 * Runs the shared per-photo analysis steps. place_landmarks runs the first landmark pass on the
 * photo, can copy its points out, and then leaves the normalised canvas and the second pass to
 * normalise_face. measure_face then samples brightness on that canvas and derives the pose angles,
 * appending each to the report. Call place_landmarks first, since measure_face reads the canvas
 * landmarks it leaves in state.
 */
#include "record/record_steps.h"

#include <algorithm>
#include <iterator>

#include "face/normalise.h"
#include "measures/brightness.h"
#include "model/head_pose.h"
#include "record/report.h"

bool place_landmarks(const cv::Mat& photo, const std::vector<dlib::rect_detection>& photo_faces,
                     const std::string& output_path, LandmarkLocator& locator, AnalysisState& state,
                     cv::Mat& canvas, std::string* write_error, LandmarkPass* photo_pass,
                     LandmarkTable* photo_landmarks) {
  if (!place_face_landmarks(photo, photo_faces, *locator.predictor, state, photo_pass)) {
    return false;
  }
  // The copy must come before normalise_face, because that step replaces state.landmarks with
  // canvas points.
  if (photo_landmarks)
    std::copy(std::begin(state.landmarks), std::end(state.landmarks), std::begin(*photo_landmarks));
  return normalise_face(photo, output_path, locator, state, canvas, write_error);
}

int32_t measure_face(const cv::Mat& canvas, AnalysisState& state, std::string& report) {
  // The landmarks are canvas pixels, so the canvas is the image to sample.
  const int32_t brightness = measure_skin_brightness(canvas, state);
  // Brightness is appended before the angles, which is the record's field order.
  append_brightness_segment(report, brightness);
  estimate_head_pose(state);
  normalise_pose_angles(state);
  append_angle_segment(report, state);
  return brightness;
}
