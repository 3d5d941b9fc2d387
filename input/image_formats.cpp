// The names of the formats, as --formats takes them, and which of them
// this machine's OpenCV decodes.
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <vector>

#include "input/image_header.h"

namespace {

// One spelling that --formats accepts. Several spellings can share a format, such as jpg and jpeg.
struct Named {
  const char* name;
  ImageFormat format;
  const char* extension;  // for a sample that proves this OpenCV decodes it
};
// format_name returns the first entry that matches, so each format's first row is the name that
// gets printed back: kJpeg prints as "jpeg", never as "jpg".
const Named kNames[] = {
    {"jpeg", ImageFormat::kJpeg, ".jpg"},
    {"jpg", ImageFormat::kJpeg, ".jpg"},
    {"png", ImageFormat::kPng, ".png"},
    {"webp", ImageFormat::kWebp, ".webp"},
    {"bmp", ImageFormat::kBmp, ".bmp"},
    {"tiff", ImageFormat::kTiff, ".tiff"},
    {"tif", ImageFormat::kTiff, ".tiff"},
    {"pnm", ImageFormat::kPnm, ".ppm"},
    {"ppm", ImageFormat::kPnm, ".ppm"},
    {"pgm", ImageFormat::kPnm, ".ppm"},
    {"pbm", ImageFormat::kPnm, ".ppm"},
    {"pam", ImageFormat::kPnm, ".ppm"},
    {"jp2", ImageFormat::kJp2, ".jp2"},
    {"j2k", ImageFormat::kJp2, ".jp2"},
    {"sunraster", ImageFormat::kSunRaster, ".ras"},
    {"ras", ImageFormat::kSunRaster, ".ras"},
    {"hdr", ImageFormat::kHdr, ".hdr"},
    {"exr", ImageFormat::kExr, ".exr"},
    {"pfm", ImageFormat::kPfm, ".pfm"},
};

// Whether this machine's OpenCV writes and reads back a small image in the
// format: a build or a policy can leave a decoder out (OpenEXR's, for one).
bool opencv_decodes(const char* extension) {
  try {
    std::vector<unsigned char> encoded;
    const cv::Mat sample(64, 64, CV_8UC3, cv::Scalar(40, 120, 200));
    // HDR, EXR and PFM are written from a 32-bit float copy scaled into 0..1, so the channel value
    // 200 becomes about 0.784.
    const bool floats = std::strcmp(extension, ".hdr") == 0 ||
                        std::strcmp(extension, ".exr") == 0 || std::strcmp(extension, ".pfm") == 0;
    cv::Mat source = sample;
    if (floats) sample.convertTo(source, CV_32FC3, 1.0 / 255);
    // A format counts as decodable only if encoding succeeds and decoding gives back a non-empty
    // image.
    return cv::imencode(extension, source, encoded) &&
           !cv::imdecode(encoded, cv::IMREAD_COLOR).empty();
  } catch (const cv::Exception&) {
    // An OpenCV exception from either call counts the format as not decodable.
    return false;
  }
}

}  // namespace

const char* format_name(ImageFormat format) {
  for (const Named& named : kNames) {
    if (named.format == format) return named.name;
  }
  return "unknown";
}

std::string format_names(FormatSet formats) {
  std::string names;
  // The loop starts at 1 so that kUnknown (bit 0) is never named. For example, kWebFormats gives
  // "jpeg, png, webp".
  for (int i = 1; i < kFormatCount; ++i) {
    if (formats & (FormatSet{1} << i)) {
      names += (names.empty() ? "" : ", ") + std::string(format_name(static_cast<ImageFormat>(i)));
    }
  }
  return names;
}

bool parse_formats(const std::string& list, FormatSet& formats, std::string& error) {
  // The set is cleared first. After a failure it holds only the names parsed before the bad one.
  formats = 0;
  std::istringstream names(list);
  std::string name;
  // "jpeg,,png" yields an empty name, which matches no entry and fails.
  while (std::getline(names, name, ',')) {
    const Named* found = nullptr;
    for (const Named& named : kNames) {
      if (name == named.name) found = &named;
    }
    if (!found) {
      error = "--formats: no image format called '" + name +
              "'; known: jpeg, png, webp, bmp, "
              "tiff, pnm, jp2, sunraster, hdr, exr, pfm";
      return false;
    }
    // Every listed name runs the encode and decode probe, repeated names too.
    if (!opencv_decodes(found->extension)) {
      error = "--formats: this machine's OpenCV does not decode " + name;
      return false;
    }
    formats |= format_bit(found->format);
  }
  // An empty list yields no names at all, so it is caught here.
  if (formats == 0) {
    error = "--formats: no format given";
    return false;
  }
  return true;
}
