// The input gate's header reader against the decoding libraries' own
// readers: a JPEG's pixels are libjpeg's whenever its header read succeeds
// (-1 where it fails), its scans never fewer than libjpeg reads and as many
// where libjpeg reads to the end without an error; a PNG's pixels are
// libpng's, a WebP's libwebp's whenever it reads the whole file (of the 32
// bytes OpenCV needs at least). An input that begins with a scan (SOS) gets
// a frame and tables before it, so that its scans' markers, not tables a
// mutation dropped, decide how far libjpeg reads.
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/decoder_reference.h"
#include "input/image_header.h"

namespace {

// Frames decoded scan by scan here: small, so that every scan stays cheap.
constexpr int64_t kDecodedPixels = 256 * 256;

[[noreturn]] void differ(const char* what, long long ours, long long theirs) {
  std::fprintf(stderr, "%s: ours %lld, the library's %lld\n", what, ours, theirs);
  __builtin_trap();
}

// A 16 x 16 grey progressive JPEG's markers up to its first scan, with the
// standard Huffman tables (OpenCV does not optimise them).
std::string frame_and_tables() {
  std::vector<unsigned char> encoded;
  cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC1, cv::Scalar(128)), encoded);
  std::string jpeg(encoded.begin(), encoded.end());
  jpeg.resize(jpeg.find("\xFF\xDA"));
  jpeg[jpeg.find("\xFF\xC0") + 1] = '\xC2';
  return jpeg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string prefix = frame_and_tables();
  std::string framed;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.substr(0, 2) == "\xFF\xDA") {
    framed = prefix + std::string(bytes);
    bytes = framed;
    size = framed.size();
  }
  const ImageHeader header = read_image_header(bytes);
  switch (header.format) {
    case ImageFormat::kJpeg: {
      const JpegReference libjpeg = libjpeg_reference(bytes, kDecodedPixels);
      if (header.pixels != libjpeg.pixels) differ("JPEG pixels", header.pixels, libjpeg.pixels);
      if (!libjpeg.decoded) break;
      if (libjpeg.clean ? header.scans != libjpeg.scans : header.scans < libjpeg.scans) {
        differ(libjpeg.clean ? "JPEG scans" : "JPEG scans before libjpeg's error", header.scans,
               libjpeg.scans);
      }
      break;
    }
    case ImageFormat::kPng: {
      const int64_t libpng = libpng_reference(bytes);
      if (header.pixels != libpng) differ("PNG pixels", header.pixels, libpng);
      break;
    }
    case ImageFormat::kWebp: {
      // OpenCV refuses a WebP of fewer than 32 bytes, whatever libwebp says.
      const int64_t libwebp = libwebp_reference(bytes);
      if (size >= 32 && libwebp >= 0 && header.pixels != libwebp) {
        differ("WebP pixels", header.pixels, libwebp);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
