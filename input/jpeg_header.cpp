// A JPEG's size as libjpeg reads it, and the scans its decoder would run.
// The marker rules below are libjpeg-turbo's (jdmarker.c's next_marker and
// read_markers, and its entropy decoders' handling of markers and restarts).
#include <setjmp.h>

#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "input/decoder_headers.h"

namespace {

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg hands back its address
  jmp_buf exit;
};

[[noreturn]] void leave(j_common_ptr info) {
  longjmp(reinterpret_cast<JpegErrors*>(info->err)->exit, 1);
}
// Warnings are the decoder's to print, should it run.
void quiet(j_common_ptr, int) {}

// jpeg_read_header on the bytes: width x height (-1 where libjpeg refuses
// them) and whether the frame is progressive. Nothing but the markers up to
// the first scan is read.
void read_with_libjpeg(std::string_view bytes, ImageHeader& header) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = leave;
  errors.manager.emit_message = quiet;
  if (setjmp(errors.exit) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
      header.pixels = int64_t{info.image_width} * info.image_height;
      header.progressive = info.progressive_mode;
    }
  }
  jpeg_destroy_decompress(&info);
}

constexpr size_t kEnd = std::string_view::npos;

// libjpeg's next_marker from `at`: bytes other than 0xFF are skipped, as are
// 0xFF fill bytes before a marker's code and FF 00 (a stuffed byte of
// entropy-coded data, which the entropy decoders read the same way). The
// position past the code, and the code; kEnd where the bytes end (libjpeg's
// memory source then reads an EOI).
size_t next_marker(std::string_view bytes, size_t at, int& code) {
  for (;;) {
    const void* found = std::memchr(bytes.data() + at, 0xFF, bytes.size() - at);
    if (!found) return kEnd;
    at = static_cast<const char*>(found) - bytes.data();
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) ++at;
    if (at == bytes.size()) return kEnd;
    code = static_cast<unsigned char>(bytes[at++]);
    if (code != 0) return at;
  }
}

enum class Segment {
  kChecked,  // a length libjpeg checks against the content: errors below 2
  kSkipped,  // a length libjpeg skips (APPn, COM, DNL): nothing below 2
  kStop,     // libjpeg stops: an unknown marker, or a frame it does not decode
};

// What libjpeg does with a marker that has a length (all but SOI, EOI,
// RST0-7 and TEM).
Segment segment_of(int code) {
  switch (code) {
    case 0xC0:  // the frames libjpeg decodes (is_frame)
    case 0xC1:
    case 0xC2:
    case 0xC9:
    case 0xCA:
    case 0xC4:  // DHT
    case 0xCC:  // DAC
    case 0xDA:  // SOS
    case 0xDB:  // DQT
    case 0xDD:  // DRI
      return Segment::kChecked;
    case 0xDC:  // DNL
    case 0xFE:  // COM
      return Segment::kSkipped;
    default:
      return code >= 0xE0 && code <= 0xEF ? Segment::kSkipped : Segment::kStop;
  }
}

// SOF0, 1, 2, 9 and 10: the frames libjpeg decodes.
bool is_frame(int code) {
  return code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC9 || code == 0xCA;
}

}  // namespace

int count_jpeg_scans(std::string_view bytes) {
  int scans = 0;
  bool frame = false;
  // Between an SOS and the next marker that ends its entropy-coded data: a
  // marker below SOF0 met at a restart boundary is skipped by libjpeg's
  // resynchronisation (jpeg_resync_to_restart), anywhere else an error.
  bool in_scan = false;
  size_t at = 2;  // past SOI, which libjpeg's header read has checked
  for (;;) {
    int code = 0;
    at = next_marker(bytes, at, code);
    if (at == kEnd || code == 0xD9 || code == 0xD8) return scans;  // end, EOI, a second SOI
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // TEM, RST0-7: no length
    if (code < 0xC0 && in_scan) continue;
    const Segment segment = segment_of(code);
    if (segment == Segment::kStop) return scans;
    in_scan = false;
    if (is_frame(code)) {
      if (frame) return scans;  // a second frame header: libjpeg's error
      frame = true;
    }
    if (code == 0xDA) {
      if (!frame) return scans;
      ++scans;
      in_scan = true;
    }
    if (at + 2 > bytes.size()) return scans;
    const size_t length =
        static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
    if (length < 2) {
      if (segment == Segment::kChecked) return scans;
      at += 2;
      continue;
    }
    if (length > bytes.size() - at) return scans;
    at += length;
  }
}

ImageHeader jpeg_header(std::string_view bytes) {
  ImageHeader header{ImageFormat::kJpeg};
  read_with_libjpeg(bytes, header);
  if (header.pixels >= 0) header.scans = count_jpeg_scans(bytes);
  return header;
}
