// The named head pose against the pose yardstick's labels: for each band of
// |yaw| and each axis, the mean signed error, the mean absolute error and
// its 90th percentile, in degrees, on all faces and on each half (the face
// is fitted to the even half); then the same on all faces with the angles in
// the benchmark's order, as published results on it are measured. No
// photos: the landmarks are in the file.
// Usage: pose_yardstick FACES_TSV
#include "model/pose_yardstick.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace {

void print_row(const char* half, const char* band, const BandErrors& e) {
  std::printf("| %s | %s | %d | %d |", half, band, e.faces, e.unsolved);
  for (const AxisErrors* axis : {&e.pitch, &e.yaw, &e.roll}) {
    std::printf(" %.2f / %.2f / %.2f |", axis->mean_signed, axis->mean_absolute, axis->p90);
  }
  std::printf(" %.2f |\n", e.mean_absolute());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pose_yardstick FACES_TSV\n";
    return 2;
  }
  std::vector<LabelledFace> faces;
  try {
    faces = read_pose_yardstick(argv[1]);
  } catch (const std::runtime_error& e) {
    std::cerr << "pose_yardstick: " << e.what() << "\n";
    return 1;
  }
  std::printf(
      "| faces | \\|yaw\\| | count | no pose | pitch: signed / absolute / p90 | yaw | roll | "
      "mean absolute |\n|---|---|---:|---:|---|---|---|---:|\n");
  const struct {
    const char* name;
    Half half;
  } halves[] = {
      {"all", Half::kAll}, {"even (fitted)", Half::kEven}, {"odd (held out)", Half::kOdd}};
  const struct {
    const char* name;
    double max_yaw;
  } bands[] = {{"< 30", 30}, {"< 50", 50}, {"all", 1e9}};
  for (const auto& half : halves) {
    for (const auto& band : bands) {
      print_row(half.name, band.name, named_pose_errors(faces, {band.max_yaw, half.half}));
    }
  }
  for (const auto& band : bands) {
    print_row("all, benchmark's order", band.name,
              named_pose_errors(faces, {band.max_yaw, Half::kAll}, Order::kBenchmark));
  }
  return 0;
}
