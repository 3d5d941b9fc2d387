/*
 * Builds JPEG and PNG byte strings whose headers say something other than what the data holds:
 * frame sizes rewritten in place, stray markers that read as lengths pointing into a comment that
 * carries a frame header, scans repeated many times, and a PNG that declares any size. A JPEG is
 * walked segment by segment from SOI to the first SOS by its big-endian length fields, and each
 * builder returns a new string, leaving its input as it was.
 */
#include "tests/lying_images.h"

#include <zlib.h>

namespace {

// Reads the byte as 0..255, so a high byte is not sign-extended from char before it is shifted
// into a length.
int byte(const std::string& bytes, size_t at) { return static_cast<unsigned char>(bytes[at]); }

std::string big_endian(uint16_t value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// The position of the first marker with `code` among the segments from SOI
// on, up to the first scan; npos where there is none.
size_t first_marker(const std::string& jpeg, int code) {
  // Starts just past SOI and steps over each segment by its marker (2 bytes) plus its length
  // field: a segment at 2 with length 16 moves the walk to 20. The walk stops on a byte that is
  // not FF, at SOS, or when fewer than 4 bytes remain.
  for (size_t at = 2; at + 4 <= jpeg.size();
       at += 2 + (byte(jpeg, at + 2) << 8 | byte(jpeg, at + 3))) {
    if (byte(jpeg, at) != 0xFF) break;
    if (byte(jpeg, at + 1) == code) return at;
    if (byte(jpeg, at + 1) == 0xDA) break;
  }
  return std::string::npos;
}

}  // namespace

std::string marker_segment(int code, const std::string& content) {
  return std::string{'\xFF', static_cast<char>(code)} +
         big_endian(static_cast<uint16_t>(content.size() + 2)) + content;
}

std::string after_soi(const std::string& jpeg, const std::string& inserted) {
  return jpeg.substr(0, 2) + inserted + jpeg.substr(2);
}

std::string with_frame_size(std::string jpeg, uint16_t width, uint16_t height) {
  // The codes are tried in this order, and only the first one present is changed; a file with none
  // comes back unchanged.
  for (int code : {0xC0, 0xC1, 0xC2}) {
    const size_t frame = first_marker(jpeg, code);
    if (frame != std::string::npos) {
      // Offset 5 skips the marker, the length and the precision byte, so the 4 bytes replaced are
      // the height then the width, as a frame header orders them.
      jpeg.replace(frame + 5, 4, big_endian(height) + big_endian(width));
      break;
    }
  }
  return jpeg;
}

std::string lying_prefix(int marker) {
  // Precision 8, 16 x 16, three components.
  const std::string frame = marker_segment(
      0xC0, std::string("\x08\x00\x10\x00\x10\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 15));
  // The stray bytes read as a length of 6 reach the comment's content.
  return std::string{'\xFF', static_cast<char>(marker), '\x00', '\x06'} +
         marker_segment(0xFE, frame);
}

std::string tem_lie(const std::string& jpeg) {
  return after_soi(with_frame_size(jpeg, 30000, 30000), lying_prefix(0x01));
}

std::string repeated_scans(const std::string& progressive, int times) {
  // Everything from the first SOS up to the last EOI is copied times over; with a 10-scan
  // progressive file, 201 copies give 2010 scans.
  const size_t scans = first_marker(progressive, 0xDA);
  const size_t end = progressive.rfind("\xFF\xD9");
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += progressive.substr(scans, end - scans);
  return after_soi(progressive.substr(0, scans), lying_prefix(0x01)) + repeated + "\xFF\xD9";
}

std::string huge_png(uint32_t width, uint32_t height) {
  // A 32-bit big-endian value made from its two 16-bit halves.
  const auto be32 = [](uint32_t value) {
    return big_endian(static_cast<uint16_t>(value >> 16)) +
           big_endian(static_cast<uint16_t>(value & 0xFFFF));
  };
  const std::string header =
      "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // zlib's crc32 runs over the chunk type and data together, as PNG requires, so the header is
  // well formed whatever the declared size.
  const uint32_t crc =
      crc32(0, reinterpret_cast<const unsigned char*>(header.data()), header.size());
  // After the IHDR chunk comes an IDAT chunk declared with length zero, followed by 4096 zero
  // bytes.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + header + be32(crc) + be32(0) + "IDAT" +
         std::string(4096, '\0');
}
