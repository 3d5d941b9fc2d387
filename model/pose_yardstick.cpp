#include "model/pose_yardstick.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

LabelledFace parse_face(const std::string& line) {
  std::istringstream fields(line);
  LabelledFace face;
  fields >> face.index >> face.width >> face.height >> face.pitch >> face.yaw >> face.roll;
  for (cv::Point2d& p : face.landmarks) fields >> p.x >> p.y;
  std::string rest;
  if (!fields || (fields >> rest) || face.width <= 0 || face.height <= 0) {
    throw std::runtime_error("not a labelled face");
  }
  return face;
}

AxisErrors axis_errors(std::vector<double> errors) {
  AxisErrors axis;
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
  std::nth_element(errors.begin(), errors.begin() + rank, errors.end());
  axis.p90 = errors[rank];
  return axis;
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

BandErrors named_pose_errors(const std::vector<LabelledFace>& faces, const Band& band) {
  BandErrors result;
  std::vector<double> pitch, yaw, roll;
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
    pitch.push_back(pose.pitch - face.pitch);
    yaw.push_back(pose.yaw - face.yaw);
    roll.push_back(std::remainder(pose.roll - face.roll, 360.0));
  }
  result.pitch = axis_errors(pitch);
  result.yaw = axis_errors(yaw);
  result.roll = axis_errors(roll);
  return result;
}
