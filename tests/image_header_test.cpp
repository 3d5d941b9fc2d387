// The image header reader: each format's size and a progressive JPEG's scans
// from the first bytes of a file, and what is refused from the header alone.
#include "input/image_header.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/photo_analysis.h"
#include "fuzz/decoder_reference.h"
#include "tests/lying_images.h"
#include "tests/support.h"

namespace {

// Little-endian bytes of `value`, `count` of them.
std::string le(uint32_t value, int count) {
  std::string bytes;
  // Byte i is bits 8i to 8i+7 of value, lowest first: le(300, 2) gives 0x2C then 0x01.
  for (int i = 0; i < count; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xFF);
  return bytes;
}

// Writes one small image in each format OpenCV can encode and checks the header reader's format,
// pixel count and scan count. It then checks claimed_pixels on hand-built files, the scan count of
// a crafted progressive JPEG, and refusals made from the header alone.
TEST(ImageHeader, PixelsClaimedByImageHeaders) {
  ScratchDir dir;
  // OpenJPEG wants 32 pixels a side for its resolution levels.
  const cv::Mat small(43, 67, CV_8UC3, cv::Scalar(40, 120, 200));
  // Each entry pairs a file name, whose extension picks OpenCV's encoder, with the encoder
  // parameters and the format the reader must report.
  const struct {
    std::string name;
    std::vector<int> params;
    ImageFormat format;
  } written[] = {{"a.png", {}, ImageFormat::kPng},
                 {"a.jpg", {}, ImageFormat::kJpeg},
                 {"a.bmp", {}, ImageFormat::kBmp},
                 {"lossy.webp", {}, ImageFormat::kWebp},
                 {"lossless.webp", {cv::IMWRITE_WEBP_QUALITY, 101}, ImageFormat::kWebp},
                 {"a.tiff", {}, ImageFormat::kTiff},
                 {"a.ppm", {}, ImageFormat::kPnm},
                 {"a.pgm", {}, ImageFormat::kPnm},
                 {"a.pam", {}, ImageFormat::kPnm},
                 {"a.jp2", {}, ImageFormat::kJp2},
                 {"a.ras", {}, ImageFormat::kSunRaster},
                 {"a.hdr", {}, ImageFormat::kHdr},
                 {"a.pfm", {}, ImageFormat::kPfm},
                 {"progressive.jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}, ImageFormat::kJpeg}};
  for (const auto& w : written) {
    cv::Mat image = small;
    // The HDR and PFM writers take floating-point pixels, so the 8-bit values are scaled into
    // 0..1.
    if (w.format == ImageFormat::kHdr || w.format == ImageFormat::kPfm) {
      small.convertTo(image, CV_32FC3, 1.0 / 255);
    }
    // Written from a one-channel image, so the PNM reader is also checked on the greyscale
    // variant.
    if (w.name == "a.pgm") cv::cvtColor(small, image, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(cv::imwrite((dir / w.name).string(), image, w.params)) << w.name;
    const ImageHeader header = read_image_header_file((dir / w.name).string());
    EXPECT_EQ(header.format, w.format) << w.name;
    // Whatever the format, the claimed size must be 67 x 43 = 2881 pixels.
    EXPECT_EQ(header.pixels, 67 * 43) << w.name;
    // libjpeg's own progression: a scan of DC, then AC in bands.
    const int scans = w.name == "progressive.jpg" ? 10 : w.format == ImageFormat::kJpeg ? 1 : 0;
    EXPECT_EQ(header.scans, scans) << w.name;
  }

  const std::string jpeg = read_file(test_photo("grace_hopper.jpg"));
  // The RIFF container prefix shared by the three WebP cases below; each case appends its own
  // first chunk.
  const std::string riff = "RIFF" + le(100, 4) + "WEBP";
  // A size of -1 means claimed_pixels finds no size. The numbers are traced from the bytes:
  // core.bmp's 2-byte width 300 and height 200 give 60000; topdown.bmp's height, stored as the
  // 32-bit form of -50, gives 100 x 50 = 5000, so a negative height counts by its magnitude;
  // canvas.webp's 3-byte fields of 16383 give 16384 x 16384.
  const struct {
    const char* name;
    std::string bytes;
    int64_t pixels;
  } crafted[] = {
      {"fill.jpg", jpeg.substr(0, 2) + "\xFF\xFF" + jpeg.substr(2), 512 * 600},
      {"huge.jpg", huge_jpeg(jpeg), int64_t{65000} * 65000},
      {"cut.jpg", jpeg.substr(0, 40), -1},
      {"soi.jpg", "\xFF\xD8", -1},
      {"core.bmp", "BM" + std::string(12, '\0') + le(12, 4) + le(300, 2) + le(200, 2) + "xxxxxx",
       300 * 200},
      {"topdown.bmp",
       "BM" + std::string(12, '\0') + le(40, 4) + le(100, 4) + le(static_cast<uint32_t>(-50), 4),
       5000},
      // OpenCV sizes a WebP from its first 32 bytes; a shorter file is none.
      {"canvas.webp",
       riff + "VP8X" + le(10, 4) + le(0, 4) + le(16383, 3) + le(16383, 3) + std::string(2, '\0'),
       int64_t{16384} * 16384},
      {"short.webp", riff + "VP8X" + le(10, 4) + le(0, 4) + le(16383, 3) + le(16383, 3), -1},
      {"other.webp", riff + "ALPH" + std::string(18, '\0'), -1},
      {"bigtiff.tif",
       "II+" + std::string(1, '\0') + le(8, 2) + le(0, 2) + le(16, 4) + le(0, 4) + le(2, 4) +
           le(0, 4) + le(256, 2) + le(4, 2) + le(1, 4) + le(0, 4) + le(70000, 4) + le(0, 4) +
           le(257, 2) + le(3, 2) + le(1, 4) + le(0, 4) + le(3, 4) + le(0, 4),
       210000},
      {"lying.tif", "II*" + std::string(1, '\0') + le(1u << 30, 4), -1},
      {"comment.pgm", "P5\n# made by hand\n 640 # width\n480\n255\n", 640 * 480},
      {"a.pam", "P7\nWIDTH 300\nHEIGHT 200\nDEPTH 3\nMAXVAL 255\nENDHDR\n", 60000},
      {"codestream.j2k",
       std::string("\xFF\x4F\xFF\x51\x00\x2F\x00\x00", 8) + std::string("\x00\x00\x27\x10", 4) +
           std::string("\x00\x00\x13\x88", 4) + std::string("\x00\x00\x00\x10", 4) +
           std::string(4, '\0'),
       int64_t{9984} * 5000},
      {"looping.jp2",
       std::string("\0\0\0\x0CjP  \r\n\x87\n", 12) + std::string("\0\0\0\x04jp2h", 8), -1},
      {"a.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4000 +X 6000\n", 24000000},
      {"a.exr",
       std::string("\x76\x2F\x31\x01\x02\0\0\0", 8) + "channels" + std::string(1, '\0') + "chlist" +
           std::string(1, '\0') + le(1, 4) + std::string(1, '\0') + "dataWindow" +
           std::string(1, '\0') + "box2i" + std::string(1, '\0') + le(16, 4) + le(0, 4) + le(0, 4) +
           le(1999, 4) + le(999, 4) + std::string(1, '\0'),
       2000000},
      {"a.ras", std::string("\x59\xA6\x6A\x95\x00\x00\x01\x00\x00\x00\x02\x00", 12), 65536 * 2},
      {"text.png", "not a photo at all", -1},
  };
  // Each crafted file goes to disk first, because claimed_pixels takes a path, not bytes.
  for (const auto& c : crafted) {
    write_file(dir / c.name, c.bytes);
    EXPECT_EQ(claimed_pixels((dir / c.name).string()), c.pixels) << c.name;
  }
  // A progressive JPEG's scans are counted from its markers: 150 of them,
  // each with entropy-coded data holding stuffed and restart bytes.
  std::string scans =
      std::string("\xFF\xD8\xFF\xC2\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11\x00", 15);
  // A table segment is appended on i = 0, 50 and 100. Expecting 150 scans means the FF DA inside
  // those three tables must not count as scans.
  for (int i = 0; i < 150; ++i) {
    scans +=
        std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x12\xFF\x00\x34\xFF\xD3\x56", 17);
    if (i % 50 == 0) scans += std::string("\xFF\xC4\x00\x04\xFF\xDA", 6);  // a table holding FF DA
  }
  // The byte string ends with EOI, so the count covers every scan in the data rather than stopping
  // early on a cut.
  const ImageHeader many = read_image_header(scans + "\xFF\xD9");
  EXPECT_EQ(many.pixels, 16 * 16);
  EXPECT_EQ(many.scans, 150);
  PhotoResult refused;
  // Default limits refuse 150 scans from the header alone; the message below names the limit of
  // 100.
  EXPECT_TRUE(refused_from_header(many, PhotoLimits{}, refused));
  EXPECT_EQ(refused.status, Status::kImageTooLarge);
  EXPECT_EQ(refused.payload, "a progressive JPEG of 150 scans; at most 100 are decoded");
  // A GIF header is refused as a format not accepted under kWebFormats, before any pixel limit
  // applies.
  EXPECT_TRUE(
      refused_from_header(read_image_header("GIF89a"), PhotoLimits{1000, kWebFormats}, refused));
  EXPECT_EQ(refused.status, Status::kFormatNotAccepted);
  // Returns false when nothing in the small baseline JPEG's header calls for refusal under these
  // limits.
  EXPECT_FALSE(refused_from_header(read_image_header_file((dir / "a.jpg").string()),
                                   PhotoLimits{5000, kWebFormats}, refused));
  EXPECT_EQ(claimed_pixels((dir / "missing.png").string()), -1);
}

// Where a progressive JPEG's scan number `scan` (from 1) begins: its SOS
// markers are found after the frame header, which the entropy-coded data
// (FF 00 for an FF byte) cannot hold.
size_t scan_start(const std::string& jpeg, int scan) {
  // The search starts at the SOF2 frame marker, then finds the first SOS after it; the loop skips
  // scan - 1 further SOS markers.
  size_t at = jpeg.find("\xFF\xDA", jpeg.find("\xFF\xC2"));
  for (int i = 1; i < scan; ++i) at = jpeg.find("\xFF\xDA", at + 2);
  return at;
}

std::string before_scan(const std::string& jpeg, int scan, const std::string& inserted) {
  // The inserted bytes go just before the scan's SOS marker, so they sit between the previous
  // scan's data and this scan.
  const size_t at = scan_start(jpeg, scan);
  return jpeg.substr(0, at) + inserted + jpeg.substr(at);
}

std::string before_every_scan(const std::string& jpeg, const std::string& inserted) {
  std::string result = jpeg;
  // Going from scan 10 down to 1 means that each search for scan k passes only scans before k.
  // Bytes already inserted lie after them, so an FF DA in those bytes could never be mistaken for
  // a scan.
  for (int scan = 10; scan >= 1; --scan) result = before_scan(result, scan, inserted);
  return result;
}

// libjpeg's marker rules, each on a real photo's bytes: the pixels are
// libjpeg's header read's, the scans as many as its decoder reads (never
// fewer); both checked against libjpeg itself.
TEST(ImageHeader, FollowsLibjpegsMarkerRules) {
  const std::string jpeg = read_file(test_photo("grace_hopper.jpg"));
  std::vector<unsigned char> encoded;
  ASSERT_TRUE(cv::imencode(".jpg", read_photo("grace_hopper.jpg"), encoded,
                           {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  const std::string progressive(encoded.begin(), encoded.end());
  ASSERT_TRUE(cv::imencode(".jpg", read_photo("grace_hopper.jpg"), encoded,
                           {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 2}));
  const std::string restarts(encoded.begin(), encoded.end());
  // The progressive frame header segment, copied so it can be inserted again as a second frame
  // header.
  const std::string frame = progressive.substr(progressive.find("\xFF\xC2"), 19);
  // Traced through lying_prefix: dropping its first 10 bytes removes the four stray bytes, the
  // comment's marker and length, and the frame's FF C0 marker, leaving the frame's length and
  // body.
  const std::string fake_frame = lying_prefix(0x01).substr(10);
  // The pixel count grace_hopper.jpg declares, 512 x 600; a case expects it wherever libjpeg keeps
  // the real frame header.
  const int64_t photo = 512 * 600;
  const struct {
    const char* name;
    std::string bytes;
    int64_t pixels;
    int scans;
  } cases[] = {
      {"TEM, without a length, before the frame", after_soi(jpeg, "\xFF\x01"), photo, 1},
      {"the TEM lie", tem_lie(jpeg), int64_t{30000} * 30000, 1},
      {"the RST0 lie", after_soi(with_frame_size(jpeg, 10000, 10000), lying_prefix(0xD0)),
       int64_t{10000} * 10000, 1},
      {"RST7 and TEM in a row", after_soi(jpeg, "\xFF\xD7\xFF\x01"), photo, 1},
      {"fill bytes before markers", after_soi(jpeg, "\xFF\xFF\xFF"), photo, 1},
      {"garbage between markers", jpeg.substr(0, 20) + "not a marker \xFF\x00" + jpeg.substr(20),
       photo, 1},
      {"a frame header in a comment", after_soi(jpeg, marker_segment(0xFE, fake_frame)), photo, 1},
      {"a comment of length 0", after_soi(jpeg, std::string("\xFF\xFE\x00\x00", 4)), photo, 1},
      {"a reserved marker in the header", after_soi(jpeg, "\xFF\x05"), -1, 0},
      {"a second frame header before the first scan", before_scan(progressive, 1, frame), -1, 0},
      {"a second frame header after the third scan", before_scan(progressive, 4, frame), photo, 3},
      {"scans behind restart markers and TEM",
       before_every_scan(progressive, "\xFF\xD0\xFF\xFF\xD7\xFF\x01"), photo, 10},
      {"restart markers in the scans' data", restarts, photo, 10},
      {"a reserved marker between scans", before_scan(progressive, 2, "\xFF\x05"), photo, 1},
      // libjpeg skips it at a restart and stops at it anywhere else: counted on.
      {"a reserved marker in a scan's data",
       progressive.substr(0, scan_start(progressive, 1) + 100) + "\xFF\x05" +
           progressive.substr(scan_start(progressive, 1) + 100),
       photo, 10},
      {"EOI after the third scan", before_scan(progressive, 4, "\xFF\xD9"), photo, 3},
      {"the data ending after the third scan", progressive.substr(0, scan_start(progressive, 4)),
       photo, 3},
      {"2,010 scans", repeated_scans(progressive, 201), photo, 2010},
  };
  for (const auto& c : cases) {
    // Every case is a JPEG, so the format check below confirms that none of the damage moved
    // detection to another format.
    const ImageHeader header = read_image_header(c.bytes);
    EXPECT_EQ(header.format, ImageFormat::kJpeg) << c.name;
    EXPECT_EQ(header.pixels, c.pixels) << c.name;
    EXPECT_EQ(header.scans, c.scans) << c.name;
    // libjpeg_reference gives what libjpeg itself reports for the same bytes; its pixel count must
    // always match the header reader's.
    const JpegReference libjpeg = libjpeg_reference(c.bytes, photo);
    EXPECT_EQ(libjpeg.pixels, header.pixels) << c.name;
    // When libjpeg decodes cleanly, the scan counts must be equal. When it stops on an error, the
    // reader may count more scans but never fewer.
    if (libjpeg.decoded) {
      EXPECT_TRUE(libjpeg.clean ? header.scans == libjpeg.scans : header.scans >= libjpeg.scans)
          << c.name << ": libjpeg read " << libjpeg.scans << " scans"
          << (libjpeg.clean ? "" : " before its error");
    }
  }
}

}  // namespace
