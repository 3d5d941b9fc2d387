/*
 * Reads the pose yardstick, a tab-separated table of faces with labelled pitch, yaw, roll and 68
 * landmarks, and measures the named pose against it. mirrored_face and in_band choose the faces.
 * named_pose_errors solves each chosen face and wraps each axis's error, and axis_errors sums up
 * each axis.
 */
#include "model/pose_yardstick.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <sstream>
#include <stdexcept>

cv::Matx33d axis_rotation(int axis, double degrees) {
  cv::Vec3d vector(0, 0, 0);
  vector[axis] = degrees * CV_PI / 180.0;
  cv::Matx33d rotation;
  cv::Rodrigues(vector, rotation);
  return rotation;
}

namespace {

LabelledFace parse_face(const std::string& line) {
  std::istringstream fields(line);
  LabelledFace face;
  fields >> face.index >> face.width >> face.height >> face.pitch >> face.yaw >> face.roll;
  for (cv::Point2d& p : face.landmarks) fields >> p.x >> p.y;
  std::string rest;
  // Extraction fails on a missing or non-numeric field; a token left over on the line, or a
  // non-positive size, also rejects the line.
  if (!fields || (fields >> rest) || face.width <= 0 || face.height <= 0) {
    throw std::runtime_error("not a labelled face");
  }
  // Rx(pitch) Ry(yaw) Rz(roll): the order benchmark_angles reads back.
  face.head =
      axis_rotation(0, face.pitch) * axis_rotation(1, face.yaw) * axis_rotation(2, face.roll);
  return face;
}

AxisErrors axis_errors(std::vector<double> errors) {
  AxisErrors axis;
  // Empty input keeps the default figures, and the rank below never comes from a zero count.
  if (errors.empty()) return axis;
  for (double e : errors) {
    axis.mean_signed += e;
    axis.mean_absolute += std::abs(e);
  }
  axis.mean_signed /= errors.size();
  axis.mean_absolute /= errors.size();
  for (double& e : errors) e = std::abs(e);
  // The nearest rank: the smallest error at least 90% of the faces keep to.
  const size_t rank = static_cast<size_t>(std::ceil(0.9 * errors.size())) - 1;
  // For 10 faces the rank is 8, the ninth smallest; for one face it is 0.
  std::nth_element(errors.begin(), errors.begin() + rank, errors.end());
  axis.p90 = errors[rank];
  return axis;
}

// The pose's angles in the benchmark's order, Rx(pitch) Ry(yaw) Rz(roll).
void benchmark_angles(const cv::Matx33d& h, double angles[3]) {
  constexpr double kDegree = 180.0 / CV_PI;
  // With h = Rx Ry Rz, h(0,2) is sin(yaw), pitch comes from column 2 and roll from row 0, so yaw
  // stays within 90 degrees either side.
  angles[0] = std::atan2(-h(1, 2), h(2, 2)) * kDegree;
  angles[1] = std::asin(std::clamp(h(0, 2), -1.0, 1.0)) * kDegree;
  angles[2] = std::atan2(-h(0, 1), h(0, 0)) * kDegree;
}

}  // namespace

std::vector<LabelledFace> read_pose_yardstick(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::string line;
  std::getline(in, line);
  if (line.rfind("face\twidth\theight\tpitch\tyaw\troll\tx0\ty0", 0) != 0) {
    throw std::runtime_error(path + ": no pose yardstick header");
  }
  std::vector<LabelledFace> faces;
  for (int number = 2; std::getline(in, line); ++number) {
    try {
      faces.push_back(parse_face(line));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  return faces;
}

LabelledFace mirrored_face(const LabelledFace& face) {
  LabelledFace mirror = face;
  mirror.yaw = -face.yaw;
  mirror.roll = -face.roll;
  const cv::Matx33d flip(-1, 0, 0, 0, 1, 0, 0, 0, 1);
  // Conjugating by the x flip mirrors the rotation. Each landmark moves to its mirror's index at
  // width - 1 - x, mirrored about photo_camera's principal point.
  mirror.head = flip * face.head * flip;
  for (int i = 0; i < kLandmarkCount; ++i) {
    const cv::Point2d& p = face.landmarks[i];
    mirror.landmarks[mirrored_landmark(i)] = {face.width - 1 - p.x, p.y};
  }
  return mirror;
}

bool in_band(const LabelledFace& face, const Band& band) {
  if (band.half == Half::kEven && face.index % 2 != 0) return false;
  if (band.half == Half::kOdd && face.index % 2 == 0) return false;
  return std::abs(face.yaw) < band.max_yaw;
}

BandErrors named_pose_errors(const std::vector<LabelledFace>& faces, const Band& band,
                             Order order) {
  BandErrors result;
  std::vector<double> errors[3];
  for (const LabelledFace& face : faces) {
    if (!in_band(face, band)) continue;
    ++result.faces;
    AnalysisState state;
    state.image_width = face.width;
    state.image_height = face.height;
    const NamedPose pose = solve_named_pose(state, face.landmarks);
    if (!pose.solved) {
      ++result.unsolved;
      continue;
    }
    double seen[3] = {pose.pitch, pose.yaw, pose.roll};
    double label[3] = {face.pitch, face.yaw, face.roll};
    // kNamed renames the label's rotation into the named order. Otherwise the solved rotation is
    // read in the benchmark's order and compared with the labels as given.
    if (order == Order::kNamed) {
      NamedPose labelled;
      labelled.head = face.head;
      name_angles(labelled);
      label[0] = labelled.pitch;
      label[1] = labelled.yaw;
      label[2] = labelled.roll;
    } else {
      benchmark_angles(pose.head, seen);
    }
    // remainder wraps the error into [-180, 180]: 179 against -179 gives -2, not 358.
    for (int k = 0; k < 3; ++k) errors[k].push_back(std::remainder(seen[k] - label[k], 360.0));
  }
  result.pitch = axis_errors(errors[0]);
  result.yaw = axis_errors(errors[1]);
  result.roll = axis_errors(errors[2]);
  return result;
}
