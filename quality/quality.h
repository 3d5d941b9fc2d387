// Face image quality components (after ISO/IEC 29794-5) and the skin tone,
// measured on the photo itself from the first landmark pass's 68 points and
// the named head pose: model-free geometry of the landmarks and statistics of
// the photo's pixels, each with its native value and, where the standard
// maps it, a 0-100 score (quality/scores.h).
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "base/analysis_state.h"
#include "model/named_pose.h"

// The components, in the order every output gives them.
enum class QualityId {
  kLuminanceMean,
  kLuminanceVariance,
  kUnderExposure,
  kOverExposure,
  kDynamicRange,
  kIlluminationUniformity,
  kNaturalColour,
  kSkinTone,
  kEyesOpen,
  kMouthClosed,
  kInterEyeDistance,
  kHeadSize,
  kLeftwardCrop,
  kRightwardCrop,
  kMarginAbove,
  kMarginBelow,
  kHeadPitch,
  kHeadYaw,
  kHeadRoll,
  kSingleFace,
  kSharpness,
  kBackgroundUniformity,
};
constexpr int kQualityComponentCount = 22;

struct QualityComponentKind {
  QualityId id;
  const char* name;  // in the JSON and, after "q_", the TSV's column
  bool scored;       // false for our own measures and the skin tone: a value alone
};

// Every component, by QualityId: the one table the outputs, the manual's
// order and the tests follow.
extern const QualityComponentKind kQualityComponents[kQualityComponentCount];

struct QualityComponent {
  const char* name = "";
  bool defined = false;
  double value = 0;    // in the component's own unit (doc/numbers.md)
  bool scored = true;  // false for our own measures, which have no score
  int score = 0;       // 0..100, higher is better
  std::string reason;  // why the value is not defined
};

struct FaceQuality {
  FaceQuality();
  // Indexed by QualityId; each starts undefined, "not measured".
  std::array<QualityComponent, kQualityComponentCount> components;
  // The cheeks' mean colour in CIELAB (D50), the skin tone's L*, a*, b*.
  bool lab_defined = false;
  cv::Vec3d lab;
  const char* skin_category = "";  // the ITA's category, where it is defined
};

// The components of the face whose 68 `landmarks` (photo pixels) were placed
// on `photo` (8-bit BGR). `face_areas` are the areas of every face the
// landmark detector found on the photo (square photo pixels); `pose` the
// named head pose. Undefined values carry their reason; none is NaN.
FaceQuality measure_quality(const cv::Mat& photo, const LandmarkTable& landmarks,
                            const std::vector<double>& face_areas, const NamedPose& pose);

// Sets component `id` to `value` and its score (none where `score` is null);
// undefined where the value is not a finite number.
void set_component(FaceQuality& quality, QualityId id, double value, int (*score)(double));
// Sets component `id` undefined, with the reason.
void set_undefined(FaceQuality& quality, QualityId id, const std::string& reason);

// The component called `name`, or nullptr.
const QualityComponent* find_component(const FaceQuality& quality, const std::string& name);
