// The headers of the formats faceprobe-serve accepts, read by the very
// libraries OpenCV decodes them with (libjpeg, libpng, libwebp), so that the
// size every limit uses is the size the decoder will use.
#pragma once

#include <string_view>

#include "input/image_header.h"

// libjpeg's header reader (pixels, -1 where it fails) and the scans its
// decoder would run, counted by its own marker rules.
ImageHeader jpeg_header(std::string_view bytes);
// The markers libjpeg reads from a JPEG's start: the scans (SOS markers) it
// reaches before its end, its EOI or an error. Never fewer than libjpeg
// reaches; where a marker would stop libjpeg or not depending on its
// entropy decoder's state, it counts on.
int count_jpeg_scans(std::string_view bytes);

// libpng's png_read_info: width x height, -1 where it fails.
int64_t png_pixels(std::string_view bytes);
// libwebp's WebPGetFeatures on the first 32 bytes, as OpenCV reads them
// before it sizes the image; -1 where it fails.
int64_t webp_pixels(std::string_view bytes);
