// A PNG's and a WebP's size as libpng and libwebp read them for OpenCV.
#include <png.h>
#include <webp/decode.h>

#include <cstring>

#include "input/decoder_headers.h"

namespace {

struct PngSource {
  std::string_view bytes;
  size_t at = 0;
};

void read_png_bytes(png_structp png, png_bytep out, size_t count) {
  auto& source = *static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source.bytes.size() - source.at) png_error(png, "the file ends");
  std::memcpy(out, source.bytes.data() + source.at, count);
  source.at += count;
}

// Warnings are the decoder's to print, should it run; an error ends the read.
void png_quiet(png_structp, png_const_charp) {}
[[noreturn]] void png_leave(png_structp png, png_const_charp) { png_longjmp(png, 1); }

}  // namespace

int64_t png_pixels(std::string_view bytes) {
  // The chunks up to the first IDAT, read and checked with libpng's defaults
  // (its width and height limits among them), as OpenCV's decoder reads them.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_leave, png_quiet);
  if (!png) return -1;
  png_infop info = png_create_info_struct(png);
  PngSource source{bytes};
  volatile int64_t pixels = -1;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &source, read_png_bytes);
    png_read_info(png, info);
    pixels = int64_t{png_get_image_width(png, info)} * png_get_image_height(png, info);
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  return pixels;
}

int64_t webp_pixels(std::string_view bytes) {
  // OpenCV sizes the image from the features of the first 32 bytes, and
  // refuses a shorter file; libwebp's decoder then refuses a bitstream whose
  // frame is not that size.
  constexpr size_t kOpenCvHeaderBytes = 32;
  WebPBitstreamFeatures features;
  if (bytes.size() < kOpenCvHeaderBytes ||
      WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), kOpenCvHeaderBytes,
                      &features) != VP8_STATUS_OK) {
    return -1;
  }
  return int64_t{features.width} * features.height;
}
