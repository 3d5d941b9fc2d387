// JPEGs whose first markers lie about their size to a reader that does not
// follow libjpeg's marker rules, made from a real JPEG's bytes, and a PNG
// that claims a huge size. Shared by the header tests, the batch's and the
// service's, and scripts/test-hostile-uploads.sh's bombs.
#pragma once

#include <cstdint>
#include <string>

// A marker segment: FF, the code, the length (two bytes, itself included),
// the content.
std::string marker_segment(int code, const std::string& content);
// `jpeg` with `inserted` right after its SOI.
std::string after_soi(const std::string& jpeg, const std::string& inserted);
// `jpeg` with its frame header (its first SOF) claiming width x height. Its
// segments are walked each with a length: give it the JPEG before any lie.
std::string with_frame_size(std::string jpeg, uint16_t width, uint16_t height);
// The start of the lies: `marker` (TEM or RST0, neither with a length), two
// stray bytes and a comment holding the frame header of a 16 x 16 baseline
// JPEG. A reader that gives every marker a length reads that frame header;
// libjpeg skips the stray bytes and the comment.
std::string lying_prefix(int marker);
// The TEM lie: `jpeg` claiming 30000 x 30000 pixels behind lying_prefix(TEM).
std::string tem_lie(const std::string& jpeg);
// `progressive` (a progressive JPEG) with its scans repeated `times` times,
// behind lying_prefix(TEM): the decoder reads every scan.
std::string repeated_scans(const std::string& progressive, int times);

// The signature, an IHDR chunk (its CRC right) claiming width x height
// 24-bit pixels and the start of an IDAT chunk: all libpng reads of a header.
std::string huge_png(uint32_t width, uint32_t height);
