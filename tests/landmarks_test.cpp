/*
 * Tests LandmarkLocator's model loading, the bundled face detector and locate_landmarks. Loading
 * must reject predictors that do not place 68 points and report damaged or missing files with
 * dlib's own message. The detector built at build time must serialise byte for byte like dlib's,
 * and a photo without a face must zero the landmark table.
 */
#include "face/landmarks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support.h"

namespace {

TEST(LandmarkLocator, RejectsAModelWithoutSixtyEightParts) {
  ScratchDir dir;
  for (long parts : {0, 67, 70}) {
    const std::string path = (dir / ("model" + std::to_string(parts) + ".dat")).string();
    // A shape predictor whose initial shape has 2 * parts rows places parts points, one x and one
    // y each; its forests and anchor lists are empty.
    dlib::serialize(path) << dlib::shape_predictor(dlib::zeros_matrix<float>(2 * parts, 1), {}, {});
    try {
      LandmarkLocator locator(path);
      // ADD_FAILURE lets the loop go on, so every part count is tried even after one is wrongly
      // accepted.
      ADD_FAILURE() << "a model of " << parts << " parts was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "The shape predictor in " + path + " places " +
                                           std::to_string(parts) +
                                           " points per face; 68 are needed.");
    }
  }
}

TEST(LandmarkLocator, DamagedModelFilesGiveDlibsOwnMessage) {
  ScratchDir dir;
  for (const auto& [name, bytes] : damaged_models()) {
    const std::string path = (dir / name).string();
    write_file(path, bytes);
    // The message dlib gives for this file; it must not be empty and must quote the path, or the
    // comparison below would prove little.
    const std::string expected = dlibs_model_message(path);
    ASSERT_NE(expected, "") << name;
    EXPECT_NE(expected.find("'" + path + "'"), std::string::npos) << expected;
    try {
      LandmarkLocator locator(path);
      ADD_FAILURE() << name << " was accepted";
    } catch (const dlib::serialization_error& e) {
      EXPECT_EQ(std::string(e.what()), expected) << name;
    }
  }
  const std::string absent = (dir / "absent.dat").string();
  try {
    LandmarkLocator locator(absent);
    // FAIL stops the test, since a missing model that loads leaves nothing more to check.
    FAIL() << "a missing model was accepted";
  } catch (const dlib::serialization_error& e) {
    EXPECT_EQ(std::string(e.what()), dlibs_model_message(absent));
    EXPECT_EQ(std::string(e.what()), "Unable to open " + absent + " for reading.");
  }
}

// The detector unpacked at build time is dlib's own, byte for byte: a stale or
// cut copy would find other faces.
TEST(BuildFaceDetector, IsDlibsFrontalFaceDetector) {
  std::ostringstream built;
  dlib::serialize(build_face_detector(), built);
  const std::string dlibs = dlib::get_serialized_frontal_faces();
  // Comparing sizes first gives a readable failure before the full byte comparison.
  EXPECT_EQ(built.str().size(), dlibs.size());
  EXPECT_TRUE(built.str() == dlibs);
}

TEST(LocateLandmarks, NoFaceZeroesTheTable) {
  // Static, so the predictor file is loaded once, however often this test runs in the process.
  static LandmarkLocator locator(PREDICTOR_FILE);
  AnalysisState state;
  state.landmark_count = kLandmarkCount;
  ASSERT_TRUE(locate_landmarks(read_photo("grace_hopper.jpg"), locator, state));
  EXPECT_NE(state.landmarks[8].y, 0);
  // The order matters: the face found in the photo first fills the table, so the zeroes checked
  // below come from the failed search, not from a fresh state.
  EXPECT_FALSE(
      locate_landmarks(cv::Mat(300, 300, CV_8UC3, cv::Scalar(30, 60, 90)), locator, state));
  for (const LandmarkPoint& p : state.landmarks) {
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
  }
}

}  // namespace
