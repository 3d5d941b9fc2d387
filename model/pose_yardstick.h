// Labelled head poses to fit the named pose's face to and to measure it on:
// faces.tsv of the pose yardstick (the AFLW2000-3D benchmark as numbers:
// each face's hand-placed 68 landmarks and its pitch, yaw and roll). Used by
// make_mean_face, the bench and the tests; never by the programs.
#pragma once

#include <string>
#include <vector>

#include "model/named_pose.h"

struct LabelledFace {
  int index = 0;  // the face's number in the file
  int32_t width = 0;
  int32_t height = 0;
  // The labels, in degrees: the signs of the named pose's angles, but the
  // benchmark's order, the head's rotation in the viewer's frame being
  // Rx(pitch) Ry(yaw) Rz(roll) (the named pose's is Rz Ry Rx: the two
  // differ little below 30 degrees of yaw and by tens of degrees of pitch
  // and roll beyond 50).
  double pitch = 0.0;
  double yaw = 0.0;
  double roll = 0.0;
  cv::Matx33d head;      // that rotation
  PointTable landmarks;  // photo pixels
};

// Reads the file; throws std::runtime_error naming it (and the line) when it
// cannot be read or a row is not a labelled face.
std::vector<LabelledFace> read_pose_yardstick(const std::string& path);

// The rotation by `degrees` about axis 0 (x), 1 (y) or 2 (z).
cv::Matx33d axis_rotation(int axis, double degrees);

// The same face seen in a mirror: pitch kept, yaw and roll negated (in
// either order), each landmark where its mirror landmark was.
LabelledFace mirrored_face(const LabelledFace& face);

// Which faces a measurement takes: those whose labelled |yaw| is below
// `max_yaw` degrees, of one half of the file or of all of it.
enum class Half { kAll, kEven, kOdd };
struct Band {
  double max_yaw;
  Half half;
};
bool in_band(const LabelledFace& face, const Band& band);

// The named pose minus the label, over the faces of a band, in degrees:
// the named angles against the labelled rotation's named angles, or, as
// published results on the benchmark are measured, the named pose's
// rotation in the benchmark's order against the labels as they are.
enum class Order { kNamed, kBenchmark };
struct AxisErrors {
  double mean_signed = 0.0;
  double mean_absolute = 0.0;
  double p90 = 0.0;  // 90th percentile of the absolute error
};
struct BandErrors {
  int faces = 0;     // faces of the band
  int unsolved = 0;  // of them, those with no pose (not in the errors)
  AxisErrors pitch, yaw, roll;
  double mean_absolute() const {
    return (pitch.mean_absolute + yaw.mean_absolute + roll.mean_absolute) / 3;
  }
};
BandErrors named_pose_errors(const std::vector<LabelledFace>& faces, const Band& band,
                             Order order = Order::kNamed);
