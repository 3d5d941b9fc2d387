/*
 * Checks the face helpers one by one. The smallest face side searched for is a tenth of the image
 * width, rounded half to even, with a floor of 100. Photos written as grey, BGRA, 16-bit and
 * colour files must all load as 8-bit three-channel images, with their width and height recorded
 * in an AnalysisState. Failed loads must leave that size at zero. The cascade detector must fail
 * without its file, find the test face, and find nothing on a flat grey image.
 */
#include "face/detection.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/param_names.h"
#include "tests/support.h"

namespace {

struct MinSizeCase {
  int width;
  int side;
};

void PrintTo(const MinSizeCase& c, std::ostream* out) { *out << "width " << c.width; }

class MinFaceSize : public testing::TestWithParam<MinSizeCase> {};

TEST_P(MinFaceSize, TenthOfWidthRoundedHalfEvenWithFloor) {
  EXPECT_EQ(min_face_size(GetParam().width), GetParam().side);
}

// 1005/10 = 100.5 rounds to even 100, 1015 gives 101.5 and so 102, and 1025 gives 102.5 and so
// 102. 640 and 0 fall below the floor and give 100.
INSTANTIATE_TEST_SUITE_P(Widths, MinFaceSize,
                         testing::Values(MinSizeCase{640, 100}, MinSizeCase{1000, 100},
                                         MinSizeCase{1005, 100}, MinSizeCase{1006, 101},
                                         MinSizeCase{1015, 102}, MinSizeCase{1025, 102},
                                         MinSizeCase{1920, 192}, MinSizeCase{0, 100}),
                         PrintedName());

// Every kind of file the photo can come as loads as 8-bit BGR of its size.
struct LoadCase {
  const char* name;
  int type;  // cv::Mat type written to the file
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class LoadsAsBgr : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadsAsBgr, ThreeChannelsEightBitsAndSizeRecorded) {
  ScratchDir dir;
  cv::Mat bgr = read_photo("grace_hopper.jpg");
  ASSERT_FALSE(bgr.empty());
  cv::Mat written;
  // The same photo in another layout: grey keeps one channel, BGRA adds alpha, and 16-bit scales
  // by 257 so that 255 becomes 65535, the top of the range.
  switch (GetParam().type) {
    case CV_8UC1:
      cv::cvtColor(bgr, written, cv::COLOR_BGR2GRAY);
      break;
    case CV_8UC4:
      cv::cvtColor(bgr, written, cv::COLOR_BGR2BGRA);
      break;
    case CV_16UC3:
      bgr.convertTo(written, CV_16UC3, 257.0);
      break;
    default:
      written = bgr;
  }
  // cv::imwrite picks the encoder from the extension, so the name decides both the file format and
  // the layout it holds.
  const fs::path file = dir / GetParam().name;
  ASSERT_TRUE(cv::imwrite(file.string(), written));

  AnalysisState state;
  const cv::Mat photo = load_input_image(file.string(), state);
  EXPECT_EQ(photo.type(), CV_8UC3);
  // Every conversion above keeps the pixel size, so the source photo's columns and rows are what
  // loading must record.
  EXPECT_EQ(state.image_width, bgr.cols);
  EXPECT_EQ(state.image_height, bgr.rows);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoadsAsBgr,
                         testing::Values(LoadCase{"grey.png", CV_8UC1},
                                         LoadCase{"bgra.png", CV_8UC4},
                                         LoadCase{"deep.png", CV_16UC3},
                                         LoadCase{"colour.jpg", CV_8UC3}),
                         PrintedName());

TEST(LoadInputImage, GreyJpegPhotoLoadsAsBgr) {
  AnalysisState state;
  const cv::Mat photo = load_input_image(test_photo("einstein.jpg").string(), state);
  EXPECT_EQ(photo.type(), CV_8UC3);
  EXPECT_EQ(state.image_width, 948);
  EXPECT_EQ(state.image_height, 1064);
}

TEST(LoadInputImage, FailedLoadLeavesSizeZero) {
  ScratchDir dir;
  write_file(dir / "text.jpg", "not an image\n");
  // An empty path, a missing file, text named as a JPEG, and a directory: each must fail without
  // setting a size.
  const std::string paths[] = {"", (dir / "missing.png").string(), (dir / "text.jpg").string(),
                               dir.path().string()};
  for (const std::string& path : paths) {
    AnalysisState state;
    EXPECT_TRUE(load_input_image(path, state).empty()) << path;
    EXPECT_EQ(state.image_width, 0) << path;
    EXPECT_EQ(state.image_height, 0) << path;
  }
}

TEST(DetectFaces, FalseWithoutCascade) {
  ScratchDir dir;
  std::vector<cv::Rect> faces;
  EXPECT_FALSE(detect_faces(read_photo("grace_hopper.jpg"), faces, (dir / "absent.xml").string()));
}

TEST(DetectFaces, FindsTheFaceAndNothingOnAFlatImage) {
  std::vector<cv::Rect> faces;
  ASSERT_TRUE(detect_faces(read_photo("grace_hopper.jpg"), faces, CASCADE_FILE));
  EXPECT_FALSE(faces.empty());
  // A uniform mid-grey frame has no edges at all, so the cascade must report success with no
  // faces.
  const cv::Mat grey_wall(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
  ASSERT_TRUE(detect_faces(grey_wall, faces, CASCADE_FILE));
  EXPECT_TRUE(faces.empty());
}

}  // namespace
