// The named head pose on synthetic landmarks: the model face projected at a
// known pose through the photo's camera, rounded to pixels.
#include "model/named_pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <stdexcept>

#include "model/mean_face.h"
#include "model/pose_yardstick.h"
#include "tests/param_names.h"
#include "tests/support.h"

namespace {

struct Angles {
  double pitch, yaw, roll;
};

void PrintTo(const Angles& a, std::ostream* out) {
  *out << "pitch " << a.pitch << " yaw " << a.yaw << " roll " << a.roll;
}

AnalysisState model_state(int width, int height) {
  AnalysisState state;
  state.image_width = width;
  state.image_height = height;
  return state;
}

// The face at `angles`, its eye centres about `eye_pixels` apart, its origin
// `offset` (in eye distances) right of and below the photo's centre.
void project_face(const AnalysisState& state, const Angles& angles, double eye_pixels,
                  cv::Point2d offset, LandmarkTable& landmarks) {
  const FaceShape face = face_shape();
  const cv::Matx33d camera = photo_camera(state.image_width, state.image_height);
  const cv::Matx33d viewer_to_camera(1, 0, 0, 0, -1, 0, 0, 0, -1);
  const cv::Matx33d head =
      axis_rotation(2, angles.roll) * axis_rotation(1, angles.yaw) * axis_rotation(0, angles.pitch);
  cv::Vec3d rotation_vector;
  cv::Rodrigues(viewer_to_camera * head, rotation_vector);
  const double eyes = std::abs(face.points[36].x + face.points[39].x);
  const double depth = camera(0, 0) * eyes / eye_pixels;
  const cv::Vec3d translation(offset.x * eyes, offset.y * eyes, depth);
  std::vector<cv::Point2d> image;
  cv::projectPoints(std::vector<cv::Point3d>(std::begin(face.points), std::end(face.points)),
                    rotation_vector, translation, camera, cv::noArray(), image);
  for (int i = 0; i < kLandmarkCount; ++i) {
    landmarks[i] = {static_cast<int32_t>(std::lround(image[i].x)),
                    static_cast<int32_t>(std::lround(image[i].y))};
  }
}

void expect_angles(const NamedPose& pose, const Angles& expected, double tolerance,
                   const std::string& what) {
  ASSERT_TRUE(pose.solved) << what << ": " << pose.reason;
  EXPECT_NEAR(pose.pitch, expected.pitch, tolerance) << what;
  EXPECT_NEAR(pose.yaw, expected.yaw, tolerance) << what;
  EXPECT_NEAR(std::remainder(pose.roll - expected.roll, 360.0), 0.0, tolerance) << what;
}

class NamedPoseRoundTrip : public testing::TestWithParam<Angles> {};

// A known pose comes back under its names; scaled photos give it again; the
// mirrored and the quarter-turned landmarks give exactly the mirrored and
// turned pose.
TEST_P(NamedPoseRoundTrip, PoseAndItsRelations) {
  const Angles turn = GetParam();
  // A large photo: rounding to pixels moves the angles by thousandths.
  AnalysisState state = model_state(30001, 20001);
  LandmarkTable landmarks;
  project_face(state, turn, 6000, {0.3, -0.2}, landmarks);
  const NamedPose pose = solve_named_pose(state, point_table(landmarks));
  expect_angles(pose, turn, 0.01, "as projected");
  EXPECT_LT(pose.fit, 0.01);

  for (double scale : {0.5, 2.0}) {
    AnalysisState scaled =
        model_state(static_cast<int>(30001 * scale), static_cast<int>(20001 * scale));
    project_face(scaled, turn, 6000 * scale, {0.3, -0.2}, landmarks);
    expect_angles(solve_named_pose(scaled, point_table(landmarks)), turn, 0.01, "scaled");
  }

  project_face(state, turn, 6000, {0.3, -0.2}, landmarks);
  LandmarkTable mirrored, quarter;
  for (int i = 0; i < kLandmarkCount; ++i) {
    const LandmarkPoint& p = landmarks[i];
    mirrored[mirrored_landmark(i)] = {state.image_width - 1 - p.x, p.y};
    // A quarter turn of the photo counterclockwise.
    quarter[i] = {p.y, state.image_width - 1 - p.x};
  }
  expect_angles(solve_named_pose(state, point_table(mirrored)), {pose.pitch, -pose.yaw, -pose.roll},
                1e-6, "mirrored");
  std::swap(state.image_width, state.image_height);
  expect_angles(solve_named_pose(state, point_table(quarter)),
                {pose.pitch, pose.yaw, pose.roll + 90}, 1e-6, "turned");
}

INSTANTIATE_TEST_SUITE_P(Turns, NamedPoseRoundTrip,
                         testing::Values(Angles{0, 0, 0}, Angles{0, 25, 0}, Angles{0, -25, 0},
                                         Angles{15, 0, 0}, Angles{-15, 0, 0}, Angles{0, 0, 20},
                                         Angles{0, 0, -20}, Angles{-10, 30, 12},
                                         Angles{12, -20, -8}, Angles{5, 40, -15}),
                         PrintedName());

// Each sign means what is said of it: a positive yaw moves the nose tip
// (landmark 30) to the photo's right of the eyes' middle, a positive pitch
// moves it down, a positive roll lifts the face's left eye (landmark 45).
TEST(NamedPose, SignsAsTheyLookInThePhoto) {
  const AnalysisState state = model_state(2001, 2001);
  const struct {
    Angles turn;
    cv::Point2d moves;  // landmark, direction in the photo
    int landmark;
  } cases[] = {{{0, 20, 0}, {1, 0}, 30}, {{20, 0, 0}, {0, 1}, 30}, {{0, 0, 20}, {0, -1}, 45}};
  for (const auto& c : cases) {
    LandmarkTable frontal, turned;
    project_face(state, {0, 0, 0}, 400, {0, 0}, frontal);
    project_face(state, c.turn, 400, {0, 0}, turned);
    const cv::Point2d shift(turned[c.landmark].x - frontal[c.landmark].x,
                            turned[c.landmark].y - frontal[c.landmark].y);
    EXPECT_GT(shift.dot(c.moves), 20) << c.landmark;
  }
}

// Landmarks no face gives, and poses no camera sees, are refused with the
// reason, never thrown.
TEST(NamedPose, RefusedWithReason) {
  const AnalysisState state = model_state(1000, 800);
  LandmarkTable good;
  project_face(state, {0, 0, 0}, 200, {0, 0}, good);
  const struct {
    const char* reason;
    std::function<LandmarkPoint(int)> place;
  } cases[] = {
      {"face too small",
       [](int) {
         return LandmarkPoint{500, 400};
       }},
      {"face too small",
       [&](int i) {
         return LandmarkPoint{500 + good[i].x / 50, good[i].y / 50};
       }},
      {"landmarks on a line",
       [](int i) {
         return LandmarkPoint{10 * i, 200};
       }},
      {"landmarks on a line",
       [](int i) {
         return LandmarkPoint{10 * i, 5 * i + i % 2};
       }},
      {"landmarks outside the photo",
       [&](int i) {
         return LandmarkPoint{good[i].x - 800, good[i].y};
       }},
      {"landmarks outside the photo",
       [&](int i) {
         return LandmarkPoint{good[i].x, good[i].y + 5000};
       }},
      {"facing away",
       [&](int i) {
         return LandmarkPoint{999 - good[i].x, good[i].y};
       }},
  };
  for (const auto& c : cases) {
    LandmarkTable landmarks;
    for (int i = 0; i < kLandmarkCount; ++i) landmarks[i] = c.place(i);
    NamedPose pose;
    EXPECT_NO_THROW(pose = solve_named_pose(state, point_table(landmarks))) << c.reason;
    EXPECT_FALSE(pose.solved) << c.reason;
    EXPECT_EQ(pose.reason, c.reason);
  }
}

// Points no landmark locator gives (not a number, infinite, or far beyond
// the photo: a jaw point may lie outside it, but not there) are refused; a
// face whose points no rigid face explains (scattered at random) gives a
// pose or a reason, never a number that is none.
TEST(NamedPose, NoNumberThatIsNone) {
  const AnalysisState state = model_state(1000, 800);
  LandmarkTable good;
  project_face(state, {0, 0, 0}, 200, {0, 0}, good);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    int landmark;  // of the good face, moved to `at`
    cv::Point2d at;
  } refused[] = {{0, {nan, 300}},   {40, {500, nan}},  {8, {inf, 300}},
                 {16, {300, -inf}}, {3, {1e200, 300}}, {62, {300, -1e13}}};
  for (const auto& c : refused) {
    PointTable points = point_table(good);
    points[c.landmark] = c.at;
    const NamedPose pose = solve_named_pose(state, points);
    EXPECT_FALSE(pose.solved) << c.landmark;
    EXPECT_EQ(pose.reason, "landmarks outside the photo") << c.landmark;
  }
  cv::RNG random(7);
  for (int trial = 0; trial < 200; ++trial) {
    PointTable points;
    for (cv::Point2d& p : points) p = {random.uniform(0.0, 999.0), random.uniform(0.0, 799.0)};
    const NamedPose pose = solve_named_pose(state, points);
    if (!pose.solved) {
      EXPECT_NE(pose.reason, "") << trial;
      continue;
    }
    for (double value : {pose.pitch, pose.yaw, pose.roll, pose.fit}) {
      EXPECT_TRUE(std::isfinite(value)) << trial;
    }
  }
}

// The named pose against the pose yardstick's labels (hand-placed landmarks
// of AFLW2000-3D's faces): the mean signed error, the mean absolute error
// and its 90th percentile per axis, in degrees, within these limits for
// each band of faces: the targets, and under them what was measured when
// the face was fitted, with a little room. The face is fitted to the even
// faces; the odd ones, held out, keep to the same limits. The file lies
// beside the checkout, never in the package: where it is not, the tests on
// it say so and skip, as the CANDIDE-3 list's does.
TEST(NamedPoseYardstick, WithinItsLimitsPerBand) {
  if (!fs::exists(POSE_YARDSTICK)) GTEST_SKIP() << "pose yardstick not here: " << POSE_YARDSTICK;
  std::vector<LabelledFace> faces;
  try {
    faces = read_pose_yardstick(POSE_YARDSTICK);
  } catch (const std::runtime_error& e) {
    FAIL() << e.what() << " (set FACEPROBE_POSE_YARDSTICK to the file)";
  }
  ASSERT_EQ(faces.size(), 1984u);
  struct Limits {
    double signed_error, absolute, p90;
  };
  const struct {
    const char* name;
    Band band;
    Order order;
    int most_unsolved;
    Limits pitch, yaw, roll;
    double mean_absolute;  // of the three axes
  } bands[] = {
      // Targets: within a degree on average; absolute errors of at most
      // 5.0, 3.5 and 2.5 under 30 degrees, 6 for the three on all faces.
      {"|yaw| < 30",
       {30, Half::kAll},
       Order::kNamed,
       1,
       {1, 3.7, 7.5},
       {1, 2.5, 5.3},
       {1, 1.6, 3.0},
       2.5},
      {"|yaw| < 30, held out",
       {30, Half::kOdd},
       Order::kNamed,
       1,
       {1, 3.7, 7.5},
       {1, 2.5, 5.3},
       {1, 1.6, 3.0},
       2.5},
      {"|yaw| < 50",
       {50, Half::kAll},
       Order::kNamed,
       1,
       {1, 4.0, 8.0},
       {1, 2.8, 6.3},
       {1, 2.0, 3.8},
       2.9},
      {"all",
       {1e9, Half::kAll},
       Order::kNamed,
       30,
       {2.8, 6.8, 13.5},
       {1, 3.1, 7.0},
       {1, 5.4, 12.5},
       5.1},
      {"all, benchmark's order",
       {1e9, Half::kAll},
       Order::kBenchmark,
       30,
       {1, 5.0, 9.5},
       {1, 2.9, 6.5},
       {1, 3.8, 8.0},
       3.9},
  };
  for (const auto& b : bands) {
    const BandErrors errors = named_pose_errors(faces, b.band, b.order);
    EXPECT_LE(errors.unsolved, b.most_unsolved) << b.name;
    const std::pair<const AxisErrors&, const Limits&> axes[] = {
        {errors.pitch, b.pitch}, {errors.yaw, b.yaw}, {errors.roll, b.roll}};
    const char* const names[] = {"pitch", "yaw", "roll"};
    for (int k = 0; k < 3; ++k) {
      const AxisErrors& e = axes[k].first;
      const Limits& limit = axes[k].second;
      EXPECT_LE(std::abs(e.mean_signed), limit.signed_error) << b.name << ", " << names[k];
      EXPECT_LE(e.mean_absolute, limit.absolute) << b.name << ", " << names[k];
      EXPECT_LE(e.p90, limit.p90) << b.name << ", " << names[k];
    }
    EXPECT_LE(errors.mean_absolute(), b.mean_absolute) << b.name;
  }
}

// The labels are the rotation Rx(pitch) Ry(yaw) Rz(roll): on the faces
// turned 50 degrees or more, where the orders part, the solved heads lie
// within a few degrees of it and several times as far from Rz(roll)
// Ry(yaw) Rx(pitch), the named pose's own order.
TEST(NamedPoseYardstick, LabelsInTheBenchmarksOrder) {
  if (!fs::exists(POSE_YARDSTICK)) GTEST_SKIP() << "pose yardstick not here: " << POSE_YARDSTICK;
  std::vector<LabelledFace> faces;
  try {
    faces = read_pose_yardstick(POSE_YARDSTICK);
  } catch (const std::runtime_error& e) {
    FAIL() << e.what() << " (set FACEPROBE_POSE_YARDSTICK to the file)";
  }
  const auto degrees_apart = [](const cv::Matx33d& a, const cv::Matx33d& b) {
    cv::Vec3d turn;
    cv::Rodrigues(cv::Matx33d(a * b.t()), turn);
    return cv::norm(turn) * 180.0 / CV_PI;
  };
  double benchmark = 0, named = 0;
  int count = 0;
  for (const LabelledFace& face : faces) {
    if (std::abs(face.yaw) < 50) continue;
    const NamedPose pose = solve_named_pose(model_state(face.width, face.height), face.landmarks);
    if (!pose.solved) continue;
    ++count;
    benchmark += degrees_apart(pose.head, face.head);
    named += degrees_apart(pose.head, axis_rotation(2, face.roll) * axis_rotation(1, face.yaw) *
                                          axis_rotation(0, face.pitch));
  }
  ASSERT_GT(count, 300);
  EXPECT_LT(benchmark / count, 12.0);
  EXPECT_GT(named / count, 3 * benchmark / count);
}

// The face built into the program is the committed file, which is what the
// script fits to the pose yardstick; left and right mirror each other
// exactly, points and weights, and every weight is in (0, 1], the largest 1.
TEST(MeanFace, FittedToTheYardstickAndSymmetric) {
  if (!fs::exists(POSE_YARDSTICK)) GTEST_SKIP() << "pose yardstick not here: " << POSE_YARDSTICK;
  ScratchDir dir;
  const RunResult made =
      run_program(dir.path(), {POSE_YARDSTICK, (dir / "face.txt").string()}, MAKE_MEAN_FACE_BIN);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string committed = read_file(MEAN_FACE_FILE);
  EXPECT_EQ(read_file(dir / "face.txt"), committed);
  const std::vector<std::string> lines = lines_of(committed);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLandmarkCount));
  double heaviest = 0;
  for (int i = 0; i < kLandmarkCount; ++i) {
    double value[4];
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "landmark%*d: %lf, %lf, %lf, %lf", &value[0], &value[1],
                          &value[2], &value[3]),
              4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(kMeanFace[i][k], value[k]) << i;
    const int m = mirrored_landmark(i);
    EXPECT_EQ(mirrored_landmark(m), i);
    EXPECT_EQ(kMeanFace[m][0], -kMeanFace[i][0]) << i;
    for (int k = 1; k < 4; ++k) EXPECT_EQ(kMeanFace[m][k], kMeanFace[i][k]) << i;
    EXPECT_GT(kMeanFace[i][3], 0) << i;
    EXPECT_LE(kMeanFace[i][3], 1) << i;
    heaviest = std::max(heaviest, kMeanFace[i][3]);
  }
  EXPECT_EQ(heaviest, 1.0);
}

}  // namespace
