// The quality components: their score mappings and synthetic photos with
// known answers (the real photos, through faceprobe-batch, are in
// quality_photos_test.cpp).
#include "quality/quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "model/mean_face.h"
#include "quality/face_pixels.h"
#include "quality/scores.h"
#include "tests/param_names.h"
#include "tests/support.h"

namespace {

// One row of the mapping table: a score function, the value fed to it, and the exact integer it
// must return; `name` labels the row in failure messages and in PrintTo.
struct Mapping {
  const char* name;
  int (*score)(double);
  double value;
  int expected;
};

// Found by googletest through argument-dependent lookup, so a failing row prints as, say, "head
// angle at -60" instead of the struct's raw bytes.
void PrintTo(const Mapping& m, std::ostream* out) { *out << m.name << " at " << m.value; }

class ScoreMapping : public testing::TestWithParam<Mapping> {};

// Exact equality with no tolerance: each expected score is the function's integer result at that
// value, so any change to a curve's shape or its rounding shows here.
TEST_P(ScoreMapping, GivesTheWorkedScore) {
  EXPECT_EQ(GetParam().score(GetParam().value), GetParam().expected)
      << GetParam().name << " of " << GetParam().value;
}

// Points on each curve: luminance mean peaks at 0.5 and falls to 2 at both 0 and 1; head size
// gives 54 at 0.05 either side of its 100 at 0.45; head angle is already 0 at 90 and stays 0 at
// 180. The last three rows call score_of directly: NaN becomes 0, and 150 and -3 are clamped to
// 100 and 0.
INSTANTIATE_TEST_SUITE_P(
    Quality, ScoreMapping,
    testing::Values(Mapping{"luminance mean", luminance_mean_score, 0.5, 100},
                    Mapping{"luminance mean", luminance_mean_score, 0.2, 50},
                    Mapping{"luminance mean", luminance_mean_score, 0.0, 2},
                    Mapping{"luminance mean", luminance_mean_score, 1.0, 2},
                    Mapping{"luminance variance", luminance_variance_score, 0.0, 0},
                    Mapping{"luminance variance", luminance_variance_score, 1.0 / 60, 100},
                    Mapping{"under-exposure", under_exposure_score, 0.0, 100},
                    Mapping{"under-exposure", under_exposure_score, 1.0, 0},
                    Mapping{"over-exposure", over_exposure_score, 0.0, 100},
                    Mapping{"over-exposure", over_exposure_score, 0.09, 10},
                    Mapping{"over-exposure", over_exposure_score, 1.0, 1},
                    Mapping{"dynamic range", dynamic_range_score, 8.0, 100},
                    Mapping{"dynamic range", dynamic_range_score, 4.0, 50},
                    Mapping{"dynamic range", dynamic_range_score, 0.0, 0},
                    Mapping{"illumination uniformity", illumination_uniformity_score, 1.0, 100},
                    Mapping{"illumination uniformity", illumination_uniformity_score, 0.1, 50},
                    Mapping{"illumination uniformity", illumination_uniformity_score, 0.0, 0},
                    Mapping{"natural colour", natural_colour_score, 0.0, 100},
                    Mapping{"natural colour", natural_colour_score, 1000.0, 0},
                    Mapping{"eyes open", eyes_open_score, 0.02, 50},
                    Mapping{"eyes open", eyes_open_score, 0.0, 12},
                    Mapping{"eyes open", eyes_open_score, 0.06, 98},
                    Mapping{"mouth closed", mouth_closed_score, 0.2, 50},
                    Mapping{"mouth closed", mouth_closed_score, 0.0, 97},
                    Mapping{"inter-eye distance", inter_eye_distance_score, 70.0, 50},
                    Mapping{"inter-eye distance", inter_eye_distance_score, 200.0, 100},
                    Mapping{"head size", head_size_score, 0.45, 100},
                    Mapping{"head size", head_size_score, 0.40, 54},
                    Mapping{"head size", head_size_score, 0.50, 54},
                    Mapping{"side crop", side_crop_score, 0.9, 50},
                    Mapping{"side crop", side_crop_score, 0.0, 0},
                    Mapping{"margin above", margin_above_score, 1.4, 50},
                    Mapping{"margin below", margin_below_score, 1.8, 50},
                    Mapping{"head angle", head_angle_score, 0.0, 100},
                    Mapping{"head angle", head_angle_score, -60.0, 25},
                    Mapping{"head angle", head_angle_score, 90.0, 0},
                    Mapping{"head angle", head_angle_score, 180.0, 0},
                    Mapping{"single face", single_face_score, 0.0, 100},
                    Mapping{"single face", single_face_score, 0.25, 75},
                    Mapping{"single face", single_face_score, 1.0, 0},
                    Mapping{"any, not a number", score_of, NAN, 0},
                    Mapping{"any, beyond 100", score_of, 150.0, 100},
                    Mapping{"any, below 0", score_of, -3.0, 0}),
    PrintedName());

// Pairs on either side of each change of category pin the boundaries: 41.5 is still light but 41
// is intermediate, and -29 is brown but -30 is dark.
TEST(Quality, TypologyAngleCategories) {
  const std::pair<double, const char*> table[] = {
      {60, "very light"}, {55, "light"}, {41.5, "light"}, {41, "intermediate"},
      {28, "tan"},        {10, "brown"}, {-29, "brown"},  {-30, "dark"}};
  for (const auto& [angle, category] : table) EXPECT_STREQ(ita_category(angle), category) << angle;
}

// Wraps the landmark table so a test can move one point by index and then pass `points` to
// measure_quality.
struct Face {
  LandmarkTable points;
  LandmarkPoint& operator[](int i) { return points[i]; }
};

// The mean face's landmarks, frontal, eyes `eye_distance` photo pixels apart,
// their midpoint at `eyes`.
Face mean_face(cv::Point2d eyes, double eye_distance) {
  const double* l = kMeanFace[36];
  const double* r = kMeanFace[45];
  // The mean face's eye span is the average of x42 - x36 and x45 - x39, and `scale` turns it into
  // `eye_distance` pixels: a span of 0.5 units with eye_distance 100 gives a scale of 200.
  const double scale = eye_distance / (0.5 * (kMeanFace[42][0] + r[0] - kMeanFace[39][0] - l[0]));
  // The centre of points 36, 39, 42 and 45, which is placed on `eyes`.
  const double mid_x = 0.25 * (l[0] + kMeanFace[39][0] + kMeanFace[42][0] + r[0]);
  const double mid_y = 0.25 * (l[1] + kMeanFace[39][1] + kMeanFace[42][1] + r[1]);
  Face face;
  for (int i = 0; i < kLandmarkCount; ++i) {
    // Subtracting the y offset turns a larger mean-face y into a higher photo row. cvRound makes
    // every landmark a whole pixel, so with a very small eye_distance many points land on the same
    // pixel.
    face[i] = {cvRound(eyes.x + scale * (kMeanFace[i][0] - mid_x)),
               cvRound(eyes.y - scale * (kMeanFace[i][1] - mid_y))};
  }
  return face;
}

NamedPose frontal_pose() {
  NamedPose pose;
  // Only `solved` is set, and every other field keeps its default value.
  pose.solved = true;
  return pose;
}

const QualityComponent& component(const FaceQuality& quality, const char* name) {
  const QualityComponent* found = find_component(quality, name);
  // Throwing rather than returning null makes a misspelled name fail the test with that name
  // instead of dereferencing null.
  if (!found) throw std::runtime_error(std::string("no component ") + name);
  return *found;
}

// Every component is named as the table says and was measured; a defined one
// is finite with a score in 0..100; an undefined one says why.
void expect_well_formed(const FaceQuality& quality) {
  for (size_t i = 0; i < quality.components.size(); ++i) {
    const QualityComponent& c = quality.components[i];
    // Checked by position: component i must be entry i of the table, so every output keeps the
    // table's order.
    EXPECT_EQ(static_cast<size_t>(kQualityComponents[i].id), i) << "the table's order";
    EXPECT_STREQ(c.name, kQualityComponents[i].name);
    EXPECT_EQ(c.scored, kQualityComponents[i].scored) << c.name;
    EXPECT_NE(c.reason, "not measured") << c.name;
    if (c.defined) {
      EXPECT_TRUE(std::isfinite(c.value)) << c.name;
      EXPECT_TRUE(c.score >= 0 && c.score <= 100) << c.name << " " << c.score;
    } else {
      EXPECT_FALSE(c.reason.empty()) << c.name;
    }
  }
}

TEST(Quality, UniformPhotosGiveKnownLuminanceExposureAndEntropy) {
  const Face face = mean_face({300, 250}, 100);
  // With every pixel alike, the values built from spread (variance, dynamic range, sharpness,
  // background uniformity) are 0 and both cheeks match. Grey 20 counts as wholly under-exposed and
  // 255 as wholly over-exposed, while 128 is neither.
  for (int grey : {20, 128, 255}) {
    const cv::Mat photo(600, 600, CV_8UC3, cv::Scalar::all(grey));
    const FaceQuality quality = measure_quality(photo, face.points, {10000}, frontal_pose());
    expect_well_formed(quality);
    // The mean is compared in linear light, so grey 128 is checked against linear_light(128 / 255)
    // and not against 128 / 255.
    const double y = linear_light(grey / 255.0);
    EXPECT_NEAR(component(quality, "luminance_mean").value, y, 1e-12) << grey;
    EXPECT_NEAR(component(quality, "luminance_variance").value, 0, 1e-12) << grey;
    EXPECT_EQ(component(quality, "under_exposure").value, grey == 20 ? 1 : 0) << grey;
    EXPECT_EQ(component(quality, "over_exposure").value, grey == 255 ? 1 : 0) << grey;
    EXPECT_EQ(component(quality, "dynamic_range").value, 0) << grey;
    EXPECT_EQ(component(quality, "illumination_uniformity").score, 100) << grey;
    EXPECT_EQ(component(quality, "single_face").score, 100);
    // A grey face has no colour, so no typology angle.
    EXPECT_FALSE(component(quality, "skin_tone").defined);
    // The three greys share one natural-colour value, so that value does not move with brightness.
    EXPECT_NEAR(component(quality, "natural_colour").value, std::sqrt(50.0), 0.1) << grey;
    EXPECT_NEAR(component(quality, "sharpness").value, 0, 1e-9) << grey;
    EXPECT_NEAR(component(quality, "background_uniformity").value, 0, 1e-9) << grey;
  }
  // One detector box of area 1 instead of 10000: the wholly dark face scores 0, as the mapping
  // table gives for under-exposure 1.0.
  EXPECT_EQ(component(measure_quality(cv::Mat(600, 600, CV_8UC3, cv::Scalar::all(20)), face.points,
                                      {1}, frontal_pose()),
                      "under_exposure")
                .score,
            0);
}

TEST(Quality, HalfDarkFaceHasOneBitAndUnevenCheeks) {
  const Face face = mean_face({300, 250}, 100);
  cv::Mat photo(600, 600, CV_8UC3, cv::Scalar::all(255));
  // Columns 0..299 turn black and the rest stays white, with the eyes' midpoint on column 300. The
  // face is split down its middle: two grey levels give one bit of range, one cheek is black and
  // the other white, and the step makes the face sharp.
  photo.colRange(0, 300).setTo(cv::Scalar::all(0));
  const FaceQuality quality = measure_quality(photo, face.points, {1}, frontal_pose());
  EXPECT_NEAR(component(quality, "dynamic_range").value, 1.0, 0.01);
  EXPECT_EQ(component(quality, "illumination_uniformity").value, 0);
  EXPECT_GT(component(quality, "sharpness").value, 100);
  // A skin-coloured photo has its typology angle and category.
  const cv::Mat skin(600, 600, CV_8UC3, cv::Scalar(150, 180, 225));
  // cv::Scalar is in BGR order, so the photo is red 225, green 180, blue 150: warm enough for
  // lab[2] above 10 and for a typology angle.
  const FaceQuality tone = measure_quality(skin, face.points, {1}, frontal_pose());
  ASSERT_TRUE(component(tone, "skin_tone").defined);
  EXPECT_STREQ(tone.skin_category, ita_category(component(tone, "skin_tone").value));
  EXPECT_GT(tone.lab[2], 10);
  EXPECT_GT(component(tone, "natural_colour").score, 90);
}

TEST(Quality, DetectorBoxesGiveTheSecondFaceShare) {
  const Face face = mean_face({300, 250}, 100);
  const cv::Mat photo(600, 600, CV_8UC3, cv::Scalar::all(128));
  // The share is the second-largest area over the largest, wherever the two stand in the list:
  // 25/100 gives 75, 50/100 gives 50, two equal boxes give 0, and a single box gives 100.
  const std::pair<std::vector<double>, int> table[] = {
      {{100}, 100}, {{100, 25}, 75}, {{25, 100, 50}, 50}, {{64, 64}, 0}};
  for (const auto& [areas, score] : table) {
    EXPECT_EQ(
        component(measure_quality(photo, face.points, areas, frontal_pose()), "single_face").score,
        score)
        << areas.size();
  }
}

TEST(Quality, ClosedEyeOpenMouthAndEdgeOfThePhoto) {
  const cv::Mat photo(600, 600, CV_8UC3, cv::Scalar(150, 180, 225));
  Face face = mean_face({300, 250}, 100);
  const FaceQuality open = measure_quality(photo, face.points, {1}, frontal_pose());
  EXPECT_GE(component(open, "eyes_open").score, 90);
  EXPECT_GE(component(open, "mouth_closed").score, 90);
  // Points 37 and 38 are moved onto 41 and 40, so that eye's lids meet: openness 0, which maps to
  // 12.
  face[37] = face[41];
  face[38] = face[40];
  // Points 65 to 67 move 50 to 60 pixels down, which opens the mouth.
  face[66].y += 60;
  face[65].y += 50;
  face[67].y += 50;
  const FaceQuality closed = measure_quality(photo, face.points, {1}, frontal_pose());
  EXPECT_EQ(component(closed, "eyes_open").value, 0);
  EXPECT_EQ(component(closed, "eyes_open").score, 12);
  EXPECT_LE(component(closed, "mouth_closed").score, 20);

  // A face at the photo's left edge: a cheek square outside, the crop low,
  // no pose: each undefined value says why.
  NamedPose none;
  // The pose is left unsolved, and head_yaw's reason is expected to be this text behind "no head
  // pose: ".
  none.reason = "landmarks outside the photo";
  // The eyes' midpoint is 20 pixels from the left edge with 100 pixels between the eyes, so part
  // of the face lies left of column 0.
  const FaceQuality edge = measure_quality(photo, mean_face({20, 250}, 100).points, {1}, none);
  expect_well_formed(edge);
  EXPECT_EQ(component(edge, "illumination_uniformity").reason,
            "a cheek square lies outside the photo");
  EXPECT_FALSE(component(edge, "skin_tone").defined);
  EXPECT_LE(component(edge, "leftward_crop").score, 5);
  EXPECT_EQ(component(edge, "head_yaw").reason, "no head pose: landmarks outside the photo");
  EXPECT_FALSE(component(edge, "inter_eye_distance").defined);

  // A face of a few pixels: its region is too small to measure.
  const FaceQuality tiny = measure_quality(photo, mean_face({300, 250}, 4).points, {1}, none);
  expect_well_formed(tiny);
  // With an eye distance of 4, the rounded face covers only a few pixels, too few to give these
  // values.
  for (const char* name : {"luminance_mean", "dynamic_range", "sharpness"}) {
    EXPECT_FALSE(component(tiny, name).defined) << name;
  }
  // A face far larger than the photo: too little of its head is there.
  const cv::Mat corner(40, 40, CV_8UC3, cv::Scalar::all(90));
  // A 40-pixel photo under a face with 3000 pixels between its eyes.
  const FaceQuality huge = measure_quality(corner, mean_face({20, 20}, 3000).points, {1}, none);
  expect_well_formed(huge);
  EXPECT_EQ(component(huge, "sharpness").reason, "too little of the head is in the photo");
  // All landmarks on one point.
  const FaceQuality point = measure_quality(photo, LandmarkTable{}, {1}, none);
  expect_well_formed(point);
  EXPECT_FALSE(component(point, "eyes_open").defined);
}

}  // namespace

// The manual defines the components in the order every output gives them:
// its table's first column, read from the page itself.
TEST(QualityTable, TheManualListsTheComponentsInTheirOrder) {
  std::ifstream page(DOC_DIR "/numbers.md");
  ASSERT_TRUE(page) << DOC_DIR "/numbers.md";
  std::vector<std::string> listed;
  std::string line;
  bool in_table = false;
  while (std::getline(page, line)) {
    // The header row switches the table on. It does not itself start with "| `", so it adds no
    // names.
    if (line.rfind("| component | value | score |", 0) == 0) in_table = true;
    // Only rows that start with "| `" name components. A blank line ends the table, but only after
    // a name has been listed, so blank lines between the header and the first row are passed over.
    if (!in_table || line.rfind("| `", 0) != 0) {
      if (in_table && !listed.empty() && line.empty()) break;
      continue;
    }
    // "| `head_pitch`, `head_yaw`, `head_roll` | ..." names three.
    const std::string names = line.substr(0, line.find(" |", 2));
    // `at` is each opening backtick, and the next one is searched for past its closing backtick,
    // so each pair of backticks gives one name.
    for (size_t at = names.find('`'); at != std::string::npos;
         at = names.find('`', names.find('`', at + 1) + 1)) {
      listed.push_back(names.substr(at + 1, names.find('`', at + 1) - at - 1));
    }
  }
  std::vector<std::string> table;
  for (const QualityComponentKind& kind : kQualityComponents) table.push_back(kind.name);
  EXPECT_EQ(listed, table);
}
