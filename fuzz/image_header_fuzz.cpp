// The input gate's header reader against the decoding libraries' own
// readers: a JPEG's pixels are libjpeg's whenever its header read succeeds
// (-1 where it fails), its scans never fewer than libjpeg reads and as many
// where libjpeg reads to the end without an error; a PNG's pixels are
// libpng's, a WebP's libwebp's whenever it reads the whole file.
#include <cstdio>
#include <string_view>

#include "fuzz/decoder_reference.h"
#include "input/image_header.h"

namespace {

// Frames decoded scan by scan here: small, so that every scan stays cheap.
constexpr int64_t kDecodedPixels = 256 * 256;

[[noreturn]] void differ(const char* what, long long ours, long long theirs) {
  std::fprintf(stderr, "%s: ours %lld, the library's %lld\n", what, ours, theirs);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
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
      const int64_t libwebp = libwebp_reference(bytes);
      if (libwebp >= 0 && header.pixels != libwebp) differ("WebP pixels", header.pixels, libwebp);
      break;
    }
    default:
      break;
  }
  return 0;
}
