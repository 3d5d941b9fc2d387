// The 3D face of the named head pose: x, y, z of each of the 68 landmarks, in
// CANDIDE-3's units (outer eye corners 0.94 apart), x to the subject's left,
// y up, z out of the face, exactly mirror symmetric; then the landmark's
// weight in the solve (the most reliable 1). Fitted to the pose yardstick
// (model/make_mean_face.cpp) and built into the program from
// data/mean_face.txt (scripts/make-mean-face.sh).
#pragma once

#include "base/analysis_state.h"

extern const double kMeanFace[kLandmarkCount][4];
