/*
 * Checks that FaceSearch, run through search_landmark_faces, returns exactly what dlib's frontal
 * face detector returns when called directly: the same rectangles, weight indices and
 * bit-identical confidences, in the same order, or the same exception message. The images cover
 * real photos, rescaled and rotated copies, random noise from 1x1 up to 100000-pixel strips, and
 * crops of one height at each remainder by 8.
 */
#include "face/face_search.h"

#include <dlib/opencv/cv_image.h>
#include <gtest/gtest.h>

#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <thread>

#include "face/landmarks.h"
#include "tests/support.h"

namespace {

// Every hit down to 1.5 below the detector's threshold, many per image, so
// that a feature one bit off would show in some confidence.
constexpr double kLowered = -1.5;

// Fills every byte with a uniform value in 0..255 from a generator seeded by the size, so a given
// size gives the same pixels on every run.
cv::Mat noise(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(width * 7919 + height);
  if (!image.empty()) rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// IMREAD_COLOR always yields a 3-channel BGR image, matching the bgr_pixel view the detector is
// handed below.
cv::Mat colour_photo(const std::string& name) {
  return cv::imread(test_photo(name).string(), cv::IMREAD_COLOR);
}

// An empty cv::Size makes resize take the output size from the two factors, so 1.9 scales both
// sides alike.
cv::Mat scaled(const cv::Mat& photo, double factor) {
  cv::Mat out;
  cv::resize(photo, out, cv::Size(), factor, factor, cv::INTER_LINEAR);
  return out;
}

TEST(FaceSearch, FindsWhatDlibsDetectorFindsToTheBit) {
  const cv::Mat grace = colour_photo("grace_hopper.jpg");
  const cv::Mat large = scaled(grace, 1.9);  // 3 bands on the first level, 2 on the next
  cv::Mat turned;
  cv::rotate(large, turned, cv::ROTATE_90_CLOCKWISE);
  std::vector<std::pair<std::string, cv::Mat>> images = {
      {"grace_hopper", grace},
      {"astronaut", colour_photo("astronaut.png")},
      {"einstein", colour_photo("einstein.jpg")},
      {"grace x1.9", large},
      {"grace x1.9 turned", turned},
      {"grace x0.37", scaled(grace, 0.37)},
      {"noise 1500x700", noise(1500, 700)},
      {"1x1", noise(1, 1)},
      {"7x7", noise(7, 7)},
      {"64x64", noise(64, 64)},
      {"100000x1 strip", noise(100000, 1)},
      {"100000x20 strip", noise(100000, 20)},
      {"1x2000 strip", noise(1, 2000)},
  };
  // Every remainder of the height by the 8-pixel cell, where the last band
  // meets dlib's rounding of the bottom edge.
  for (int rows = 1000; rows < 1008; ++rows) {
    // rowRange shares pixels with large, so these eight images (1000 to 1007 rows) differ only in
    // height.
    images.emplace_back("grace x1.9 cut to " + std::to_string(rows) + " rows",
                        large.rowRange(0, rows));
  }
  // Both sides use this one detector, so a mismatch can only come from the search, not from the
  // model.
  dlib::frontal_face_detector detector = build_face_detector();
  const FaceSearch search(detector);
  for (const auto& [name, image] : images) {
    std::vector<dlib::rect_detection> expected, found;
    std::string expected_error, error;
    // Each side's exception becomes its message, so a throw passes only when the other side throws
    // with the same text.
    try {
      detector(dlib::cv_image<dlib::bgr_pixel>(image), expected, kLowered);
    } catch (const std::exception& e) {
      expected_error = e.what();
    }
    try {
      search_landmark_faces(search, image, found, kLowered);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, expected_error) << name;
    // An assertion here keeps the loop below from indexing past the shorter list; the lists must
    // then match element by element, which checks order as well.
    ASSERT_EQ(found.size(), expected.size()) << name;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].rect, expected[i].rect) << name << " #" << i;
      EXPECT_EQ(found[i].weight_index, expected[i].weight_index) << name << " #" << i;
      // Exact equality on doubles: with the lowered threshold, many weak hits expose any
      // difference in the features.
      EXPECT_EQ(found[i].detection_confidence, expected[i].detection_confidence)
          << name << " #" << i;
    }
    // Guards against a vacuous pass: the enlarged photo must yield enough hits for the comparison
    // to mean something.
    if (name == "grace x1.9") {
      EXPECT_GT(found.size(), 5u) << "too few hits to compare";
    }
  }
}

}  // namespace
