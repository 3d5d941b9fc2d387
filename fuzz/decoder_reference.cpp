#include "fuzz/decoder_reference.h"

#include <png.h>
#include <setjmp.h>
#include <webp/decode.h>

#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace {

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg hands back its address
  jmp_buf exit;
};

[[noreturn]] void leave(j_common_ptr info) {
  longjmp(reinterpret_cast<JpegErrors*>(info->err)->exit, 1);
}
void quiet(j_common_ptr, int) {}

// Fills `reference` as far as libjpeg gets; its fields are written through
// the reference, so that they hold after an error's longjmp.
void read_with_libjpeg(std::string_view bytes, int64_t max_pixels, jpeg_decompress_struct& info,
                       JpegReference& reference) {
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = leave;
  errors.manager.emit_message = quiet;
  if (setjmp(errors.exit) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    reference.pixels = int64_t{info.image_width} * info.image_height;
    if (reference.pixels <= max_pixels) {
      reference.decoded = true;
      info.buffered_image = TRUE;
      jpeg_start_decompress(&info);
      // The memory source never suspends: at its end it reads an EOI.
      while (jpeg_consume_input(&info) != JPEG_REACHED_EOI) {
      }
      reference.clean = true;
    }
  }
  reference.scans = info.input_scan_number;
  jpeg_destroy_decompress(&info);
}

}  // namespace

JpegReference libjpeg_reference(std::string_view bytes, int64_t max_pixels) {
  JpegReference reference;
  jpeg_decompress_struct info;
  read_with_libjpeg(bytes, max_pixels, info, reference);
  return reference;
}

int64_t libpng_reference(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  int64_t pixels = -1;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    pixels = int64_t{image.width} * image.height;
  }
  png_image_free(&image);
  return pixels;
}

int64_t libwebp_reference(std::string_view bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &features) !=
      VP8_STATUS_OK) {
    return -1;
  }
  return int64_t{features.width} * features.height;
}
