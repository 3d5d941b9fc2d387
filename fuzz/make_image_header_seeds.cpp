// Writes small images in the formats the input gate reads with the decoding
// libraries, the seeds of the header fuzzer: baseline, progressive and
// restart-interval JPEGs, a PNG, lossy and lossless WebPs, and the scans
// of a progressive JPEG (which the fuzzer puts behind a frame and tables):
// restarts, TEM, stuffed and fill bytes among them.
// Usage: make_image_header_seeds OUT_DIR
#include <fstream>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_image_header_seeds OUT_DIR\n";
    return 2;
  }
  cv::Mat image(24, 40, CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x)
      image.at<cv::Vec3b>(y, x) = {uchar(6 * x), uchar(9 * y), 90};
  }
  const struct {
    const char* name;
    const char* extension;
    std::vector<int> params;
  } seeds[] = {
      {"baseline.jpg", ".jpg", {cv::IMWRITE_JPEG_QUALITY, 50}},
      {"progressive.jpg", ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
      {"restarts.jpg", ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1}},
      {"a.png", ".png", {}},
      {"lossy.webp", ".webp", {cv::IMWRITE_WEBP_QUALITY, 50}},
      {"lossless.webp", ".webp", {cv::IMWRITE_WEBP_QUALITY, 101}},
  };
  // A DC scan; DRI 1; an AC scan of 4 one-block restart intervals; EOI.
  const std::string scans(
      "\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00\x12\xFF\x00\x34"
      "\xFF\xDD\x00\x04\x00\x01"
      "\xFF\xDA\x00\x08\x01\x01\x00\x01\x3F\x00\x56\xFF\xD0\x78\xFF\xD1\xFF\x01\x9A"
      "\xFF\xFF\xD2\xBC\xFF\xD9",
      45);
  std::ofstream(std::string(argv[1]) + "/scans.bin", std::ios::binary) << scans;
  for (const auto& seed : seeds) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(seed.extension, image, bytes, seed.params)) return 1;
    std::ofstream(std::string(argv[1]) + "/" + seed.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return 0;
}
