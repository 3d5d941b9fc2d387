// Writes the 3D face the named head pose is solved against, fitted to the
// pose yardstick's labelled faces (model/pose_yardstick.h): one line per
// landmark of the 68-point scheme, "landmark<i>: x, y, z, weight".
// - x, y, z: the rigid face that best explains the landmarks of the
//   even-numbered faces turned less than 30 degrees (the odd ones are held
//   out to measure on) at their labelled rotations (Rx(pitch) Ry(yaw)
//   Rz(roll), the benchmark's order), each face and its mirror image, seen
//   through the named pose's camera (focal length max(width, height)):
//   a least-squares fit, alternating between each face's position (its
//   translation) and each landmark's point, in the frame the labels are
//   measured in. Units: the outer eye corners 0.94 apart (CANDIDE-3's); x to
//   the subject's left, y up, z out of the face; the origin at the points'
//   mean; left and right exact mirror images.
// - weight: how reliably the landmark lies where that rigid face puts it:
//   the inverse of the median of its squared distance from the fitted face's
//   projection (in face units) over the faces, the most reliable landmark 1
//   (the maximum likelihood weights for independent Gaussian errors, the
//   median so that a few faces far off do not decide them). The fit's
//   positions use these weights, and the weights the positions, until both
//   settle.
// Usage: make_mean_face FACES_TSV OUT
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <opencv2/calib3d.hpp>
#include <stdexcept>

#include "model/pose_yardstick.h"

namespace {

constexpr double kOuterEyeDistance = 0.94;  // CANDIDE-3's vertices 20 and 53
// The faces fitted: those turned less than this (degrees), where the
// landmarks are points of the face; beyond it the jaw line is the cheek's
// outline: fitting the faces under 40, 50 degrees or all of them reads the
// faces under 30 with a pitch 0.3 to 1.7 degrees further down, and all
// faces no better.
constexpr double kFitYaw = 30.0;
constexpr int kRounds = 20;  // alternations; the points settle within about ten

// One face of the fit: where its landmarks are seen and the rotation that
// takes the face into the camera's frame (x right, y down, z into the scene).
struct Seen {
  const LabelledFace* face;
  cv::Matx33d camera;
  cv::Matx33d rotation;
  cv::Vec3d translation;
};

Seen seen(const LabelledFace& face) {
  const cv::Matx33d viewer_to_camera(1, 0, 0, 0, -1, 0, 0, 0, -1);
  return {&face, photo_camera(face.width, face.height), viewer_to_camera * face.head, {0, 0, 0}};
}

// The residual of landmark i of `s` (pixels, divided by the pixels per face
// unit so that near and far faces count alike) and its derivative by the
// point's position in the camera's frame.
cv::Vec2d residual(const Seen& s, const cv::Point3d& point, int i, cv::Matx23d* by_point) {
  const cv::Vec3d p = s.rotation * cv::Vec3d(point.x, point.y, point.z) + s.translation;
  const double f = s.camera(0, 0), scale = s.translation[2] / f;
  if (by_point) {
    *by_point =
        cv::Matx23d(1 / p[2], 0, -p[0] / (p[2] * p[2]), 0, 1 / p[2], -p[1] / (p[2] * p[2])) *
        (f * scale);
  }
  return cv::Vec2d(f * p[0] / p[2] + s.camera(0, 2) - s.face->landmarks[i].x,
                   f * p[1] / p[2] + s.camera(1, 2) - s.face->landmarks[i].y) *
         scale;
}

double cost(const Seen& s, const FaceShape& face) {
  double sum = 0;
  for (int i = 0; i < kLandmarkCount; ++i) {
    const cv::Vec2d r = residual(s, face.points[i], i, nullptr);
    sum += face.weights[i] * r.dot(r);
  }
  return sum;
}

// One face's translation, its rotation held at the label: first the linear
// least-squares solution of u (z + tz) = f (x + tx) + c (z + tz) (and so for
// v), then Gauss-Newton on the reprojection error, each step halved until
// the error falls.
void place(Seen& s, const FaceShape& face) {
  const double f = s.camera(0, 0);
  cv::Matx33d normal = cv::Matx33d::zeros();
  cv::Vec3d right(0, 0, 0);
  for (int i = 0; i < kLandmarkCount; ++i) {
    const cv::Vec3d p =
        s.rotation * cv::Vec3d(face.points[i].x, face.points[i].y, face.points[i].z);
    const double du = s.face->landmarks[i].x - s.camera(0, 2);
    const double dv = s.face->landmarks[i].y - s.camera(1, 2);
    const cv::Vec3d rows[2] = {{f, 0, -du}, {0, f, -dv}};
    const double values[2] = {du * p[2] - f * p[0], dv * p[2] - f * p[1]};
    for (int k = 0; k < 2; ++k) {
      normal += face.weights[i] * rows[k] * rows[k].t();
      right += face.weights[i] * values[k] * rows[k];
    }
  }
  if (!cv::solve(normal, right, s.translation, cv::DECOMP_CHOLESKY) || s.translation[2] <= 0) {
    // Seen edge on, a flat start leaves the distance open: the points'
    // spread against the landmarks' gives it.
    cv::Point2d centre(0, 0);
    for (const cv::Point2d& p : s.face->landmarks) centre += p / kLandmarkCount;
    double image = 0, model = 0;
    for (int i = 0; i < kLandmarkCount; ++i) {
      image += cv::norm(s.face->landmarks[i] - centre);
      model += cv::norm(face.points[i]);
    }
    const double z = f * model / image;
    s.translation = {(centre.x - s.camera(0, 2)) * z / f, (centre.y - s.camera(1, 2)) * z / f, z};
  }
  double current = cost(s, face);
  for (int iteration = 0; iteration < 10; ++iteration) {
    cv::Matx33d jtj = cv::Matx33d::zeros();
    cv::Vec3d gradient(0, 0, 0);
    for (int i = 0; i < kLandmarkCount; ++i) {
      cv::Matx23d by_point;
      const cv::Vec2d r = residual(s, face.points[i], i, &by_point);
      jtj += face.weights[i] * by_point.t() * by_point;
      gradient += face.weights[i] * by_point.t() * r;
    }
    cv::Vec3d step;
    if (!cv::solve(jtj, -gradient, step, cv::DECOMP_CHOLESKY)) return;
    for (int halving = 0; halving < 20; ++halving, step *= 0.5) {
      Seen next = s;
      next.translation += step;
      if (next.translation[2] <= 0) continue;
      const double next_cost = cost(next, face);
      if (next_cost < current) {
        s = next;
        current = next_cost;
        break;
      }
    }
  }
}

// Gauss-Newton on landmark i's point, every face's position held.
void shape(const std::vector<Seen>& faces, int i, FaceShape& face) {
  for (int iteration = 0; iteration < 3; ++iteration) {
    cv::Matx33d normal = cv::Matx33d::zeros();
    cv::Vec3d gradient(0, 0, 0);
    for (const Seen& s : faces) {
      cv::Matx23d by_point;
      const cv::Vec2d r = residual(s, face.points[i], i, &by_point);
      const cv::Matx23d by_model = by_point * s.rotation;
      normal += by_model.t() * by_model;
      gradient += by_model.t() * r;
    }
    cv::Vec3d step;
    cv::solve(normal, -gradient, step, cv::DECOMP_CHOLESKY);
    face.points[i] += cv::Point3d(step[0], step[1], step[2]);
  }
}

// The gauge a rigid fit leaves free: origin, size and (up to the data's
// noise) the mirror symmetry.
void normalise(FaceShape& face) {
  FaceShape mirror = face;
  for (int i = 0; i < kLandmarkCount; ++i) {
    const cv::Point3d& m = face.points[mirrored_landmark(i)];
    mirror.points[i] = {(face.points[i].x - m.x) / 2, (face.points[i].y + m.y) / 2,
                        (face.points[i].z + m.z) / 2};
  }
  cv::Point3d mean(0, 0, 0);
  for (const cv::Point3d& p : mirror.points) mean += p / kLandmarkCount;
  mean.x = 0;
  const double scale = kOuterEyeDistance / (mirror.points[45].x - mirror.points[36].x);
  for (int i = 0; i < kLandmarkCount; ++i) face.points[i] = (mirror.points[i] - mean) * scale;
}

// Each landmark's weight: the inverse of its squared residual's median (a
// few faces whose label or landmark is far off do not decide it).
void weigh(const std::vector<Seen>& faces, FaceShape& face) {
  double variance[kLandmarkCount];
  std::vector<double> squares(faces.size());
  for (int i = 0; i < kLandmarkCount; ++i) {
    for (size_t k = 0; k < faces.size(); ++k) {
      const cv::Vec2d r = residual(faces[k], face.points[i], i, nullptr);
      squares[k] = r.dot(r);
    }
    std::nth_element(squares.begin(), squares.begin() + squares.size() / 2, squares.end());
    variance[i] = squares[squares.size() / 2];
  }
  // A landmark and its mirror landmark have the same faces, mirrored: they
  // differ by rounding alone, which the mean takes off.
  double both[kLandmarkCount];
  for (int i = 0; i < kLandmarkCount; ++i) {
    both[i] = (variance[i] + variance[mirrored_landmark(i)]) / 2;
  }
  const double least = *std::min_element(both, both + kLandmarkCount);
  for (int i = 0; i < kLandmarkCount; ++i) face.weights[i] = least / both[i];
}

FaceShape fit(const std::vector<LabelledFace>& labelled) {
  std::vector<Seen> faces;
  for (const LabelledFace& face : labelled) faces.push_back(seen(face));
  // Start: a flat face, the mean of the faces' landmarks, all counted alike.
  FaceShape face;
  for (int i = 0; i < kLandmarkCount; ++i) {
    face.points[i] = {0, 0, 0};
    face.weights[i] = 1;
  }
  for (const LabelledFace& f : labelled) {
    const double eyes = cv::norm(f.landmarks[45] - f.landmarks[36]);
    for (int i = 0; i < kLandmarkCount; ++i) {
      const cv::Point2d p = (f.landmarks[i] - f.landmarks[36]) / eyes;
      face.points[i] += cv::Point3d(p.x, -p.y, 0) / double(labelled.size());
    }
  }
  normalise(face);
  for (int round = 0; round < kRounds; ++round) {
    for (Seen& s : faces) place(s, face);
    for (int i = 0; i < kLandmarkCount; ++i) shape(faces, i, face);
    normalise(face);
    weigh(faces, face);
  }
  for (Seen& s : faces) place(s, face);
  weigh(faces, face);
  return face;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_mean_face FACES_TSV OUT\n";
    return 2;
  }
  std::vector<LabelledFace> faces;
  try {
    for (const LabelledFace& face : read_pose_yardstick(argv[1])) {
      if (!in_band(face, {kFitYaw, Half::kEven})) continue;
      faces.push_back(face);
      faces.push_back(mirrored_face(face));
    }
  } catch (const std::runtime_error& e) {
    std::cerr << "make_mean_face: " << e.what() << "\n";
    return 1;
  }
  const FaceShape face = fit(faces);
  std::ofstream out(argv[2]);
  for (int i = 0; i < kLandmarkCount; ++i) {
    const cv::Point3d& p = face.points[i];
    char line[128];
    std::snprintf(line, sizeof line, "landmark%d: %.6f, %.6f, %.6f, %.6f\n", i, p.x, p.y, p.z,
                  face.weights[i]);
    out << line;
  }
  out.close();
  if (!out) {
    std::cerr << "make_mean_face: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
