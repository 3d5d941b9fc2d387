// What the decoding libraries themselves say of a file, through their own
// reading paths, to check the input gate's header reader against.
#pragma once

#include <cstdint>
#include <string_view>

struct JpegReference {
  int64_t pixels = -1;   // jpeg_read_header's width x height; -1 where it fails
  bool decoded = false;  // the scans below were read (the frame was small enough)
  int scans = 0;         // the SOS markers libjpeg read (input_scan_number)
  bool clean = false;    // it reached the end of the image without an error
};

// libjpeg on the bytes: its header and, where the frame holds at most
// `max_pixels`, every scan read in buffered-image mode with
// jpeg_consume_input, as the decoder would read them.
JpegReference libjpeg_reference(std::string_view bytes, int64_t max_pixels);
// libpng's simplified reader (png_image_begin_read_from_memory): width x
// height, -1 where it fails.
int64_t libpng_reference(std::string_view bytes);
// libwebp's WebPGetFeatures on all the bytes: width x height, -1 where it
// fails.
int64_t libwebp_reference(std::string_view bytes);
