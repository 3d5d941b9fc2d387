/*
 * Builds one face's quality record. measure_quality derives the face frame from the landmarks,
 * then fills in the pixel statistics, the landmark geometry, the second-face ratio and the texture
 * measures, in that order, into a FaceQuality whose components all start undefined. Only
 * set_component and set_undefined write a component, each addressing its slot by QualityId.
 * kQualityComponents gives each slot its name and whether it is scored.
 */
#include "quality/quality.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "quality/face_frame.h"
#include "quality/face_pixels.h"
#include "quality/face_texture.h"
#include "quality/scores.h"

namespace {

// The larger of a pair of distances between landmarks.
double wider(const FaceFrame& frame, int a, int b, int c, int d) {
  return std::max(cv::norm(frame.points[a] - frame.points[b]),
                  cv::norm(frame.points[c] - frame.points[d]));
}

// Landmark geometry: eyes, mouth, size, crop; T and IED are not 0 here.
void add_geometry(const FaceFrame& frame, const cv::Size& photo, const NamedPose& pose,
                  FaceQuality& out) {
  const double t = frame.eye_to_chin, ied = frame.eye_distance;
  // The less open eye decides. Each eye's opening is the larger of its two vertical landmark gaps,
  // divided by T so the ratio ignores photo size: a 6-pixel gap with T 120 gives 0.05.
  const double eye = std::min(wider(frame, 37, 41, 38, 40), wider(frame, 43, 47, 44, 46));
  set_component(out, QualityId::kEyesOpen, eye / t, eyes_open_score);
  const double mouth =
      std::max(wider(frame, 61, 67, 62, 66), cv::norm(frame.points[63] - frame.points[65]));
  set_component(out, QualityId::kMouthClosed, mouth / t, mouth_closed_score);
  if (pose.solved) {
    // Dividing by cos(yaw) undoes a turned head's foreshortening. An IED of 80 pixels at 60
    // degrees of yaw counts as 160.
    set_component(out, QualityId::kInterEyeDistance, ied / std::cos(pose.yaw * M_PI / 180),
                  inter_eye_distance_score);
  } else {
    set_undefined(out, QualityId::kInterEyeDistance, "no head pose: " + pose.reason);
  }
  set_component(out, QualityId::kHeadSize, t / photo.height, head_size_score);
  // Each eye's distance from its own edge of the photo, in IEDs. A left eye at x 150 with an IED
  // of 100 gives 1.5.
  set_component(out, QualityId::kLeftwardCrop, frame.left_eye.x / ied, side_crop_score);
  set_component(out, QualityId::kRightwardCrop, (photo.width - frame.right_eye.x) / ied,
                side_crop_score);
  // Both margins are measured from the eye midpoint and counted in eye-to-chin lengths T.
  set_component(out, QualityId::kMarginAbove, frame.eye_mid.y / t, margin_above_score);
  set_component(out, QualityId::kMarginBelow, (photo.height - frame.eye_mid.y) / t,
                margin_below_score);
  const QualityId ids[3] = {QualityId::kHeadPitch, QualityId::kHeadYaw, QualityId::kHeadRoll};
  const double angles[3] = {pose.pitch, pose.yaw, pose.roll};
  for (int i = 0; i < 3; ++i) {
    if (pose.solved) {
      set_component(out, ids[i], angles[i], head_angle_score);
    } else {
      set_undefined(out, ids[i], "no head pose: " + pose.reason);
    }
  }
}

// 0 for one face, else the second-largest face's area over the largest's.
double second_face_ratio(std::vector<double> areas) {
  // `areas` is a copy, so sorting it leaves the caller's list as it was. With areas {400, 100,
  // 900}, sorting gives 900, 400, 100 and a ratio of about 0.444. A largest area of 0 returns 0
  // rather than dividing by it.
  if (areas.size() < 2) return 0;
  std::sort(areas.begin(), areas.end(), std::greater<double>());
  return areas[0] > 0 ? areas[1] / areas[0] : 0;
}

// The landmark geometry's components, set by add_geometry.
constexpr QualityId kGeometryIds[] = {
    QualityId::kEyesOpen,    QualityId::kMouthClosed,  QualityId::kInterEyeDistance,
    QualityId::kHeadSize,    QualityId::kLeftwardCrop, QualityId::kRightwardCrop,
    QualityId::kMarginAbove, QualityId::kMarginBelow,  QualityId::kHeadPitch,
    QualityId::kHeadYaw,     QualityId::kHeadRoll};

}  // namespace

// The rows must follow QualityId's order, because the constructor copies them by position and
// components are addressed by the enum's value.
const QualityComponentKind kQualityComponents[kQualityComponentCount] = {
    {QualityId::kLuminanceMean, "luminance_mean", true},
    {QualityId::kLuminanceVariance, "luminance_variance", true},
    {QualityId::kUnderExposure, "under_exposure", true},
    {QualityId::kOverExposure, "over_exposure", true},
    {QualityId::kDynamicRange, "dynamic_range", true},
    {QualityId::kIlluminationUniformity, "illumination_uniformity", true},
    {QualityId::kNaturalColour, "natural_colour", true},
    {QualityId::kSkinTone, "skin_tone", false},
    {QualityId::kEyesOpen, "eyes_open", true},
    {QualityId::kMouthClosed, "mouth_closed", true},
    {QualityId::kInterEyeDistance, "inter_eye_distance", true},
    {QualityId::kHeadSize, "head_size", true},
    {QualityId::kLeftwardCrop, "leftward_crop", true},
    {QualityId::kRightwardCrop, "rightward_crop", true},
    {QualityId::kMarginAbove, "margin_above", true},
    {QualityId::kMarginBelow, "margin_below", true},
    {QualityId::kHeadPitch, "head_pitch", true},
    {QualityId::kHeadYaw, "head_yaw", true},
    {QualityId::kHeadRoll, "head_roll", true},
    {QualityId::kSingleFace, "single_face", true},
    {QualityId::kSharpness, "sharpness", false},
    {QualityId::kBackgroundUniformity, "background_uniformity", false},
};

FaceQuality::FaceQuality() {
  for (int i = 0; i < kQualityComponentCount; ++i) {
    components[i].name = kQualityComponents[i].name;
    components[i].scored = kQualityComponents[i].scored;
    components[i].reason = "not measured";
  }
}

void set_component(FaceQuality& quality, QualityId id, double value, int (*score)(double)) {
  QualityComponent& component = quality.components[static_cast<size_t>(id)];
  // A NaN or infinite value leaves the component undefined, which keeps measure_quality's promise
  // that no value is NaN. The score is left as it was.
  component.defined = std::isfinite(value);
  if (!component.defined) {
    component.reason = "not a finite number";
    return;
  }
  component.value = value;
  component.reason.clear();
  // With a null `score`, the score keeps its earlier value, 0 for a fresh record.
  if (score) component.score = score(value);
}

void set_undefined(FaceQuality& quality, QualityId id, const std::string& reason) {
  QualityComponent& component = quality.components[static_cast<size_t>(id)];
  component.defined = false;
  component.reason = reason;
}

FaceQuality measure_quality(const cv::Mat& photo, const LandmarkTable& landmarks,
                            const std::vector<double>& face_areas, const NamedPose& pose) {
  // The pixel code reads every pixel as three bytes, so any other photo type throws here.
  CV_Assert(photo.type() == CV_8UC3);
  FaceQuality quality;
  const FaceFrame frame = face_frame(landmarks);
  // The pixel components come first because they never divide by IED or T.
  add_pixel_components(photo, frame, quality);
  // Geometry divides by IED and T, so both must be at least one pixel.
  if (frame.eye_distance >= 1 && frame.eye_to_chin >= 1) {
    add_geometry(frame, photo.size(), pose, quality);
  } else {
    for (const QualityId id : kGeometryIds) {
      set_undefined(quality, id, "the eyes or the chin coincide");
    }
  }
  set_component(quality, QualityId::kSingleFace, second_face_ratio(face_areas), single_face_score);
  // The texture measures check IED and T themselves and record their own reasons.
  add_model_free_components(photo, frame, quality);
  return quality;
}

const QualityComponent* find_component(const FaceQuality& quality, const std::string& name) {
  for (const QualityComponent& component : quality.components) {
    // A linear search comparing each name as text; the first match is returned.
    if (name == component.name) return &component;
  }
  return nullptr;
}
