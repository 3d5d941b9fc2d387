// The quality components of our own, measured on the photo's texture.
#pragma once

#include <opencv2/core.hpp>

#include "quality/face_frame.h"
#include "quality/quality.h"

// Our own measures, with no score: sharpness of the face and uniformity of
// the background beside the head, both on the photo resampled so that the
// eye centres lie kViewEyeDistance pixels apart.
void add_model_free_components(const cv::Mat& photo, const FaceFrame& frame, FaceQuality& quality);

constexpr double kViewEyeDistance = 64;
