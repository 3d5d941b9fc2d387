// The three data files, loaded once for every photo a front end analyses.
#pragma once

#include <memory>
#include <opencv2/objdetect.hpp>
#include <string>

#include "base/analysis_state.h"
#include "face/landmarks.h"

// What every worker starts from, loaded once before the first photo.
struct AnalysisModels {
  // Searched by the one PhotoAnalyser of each worker process, never by two threads.
  cv::CascadeClassifier cascade;
  LandmarkLocator locator;    // its predictor is shared by every copy
  ModelVertexTable vertices;  // read and checked once
};

// The folder of the three data files: `given` (--data) when not empty;
// otherwise the working directory when all three are there; otherwise the
// installed share/faceprobe (beside the program's bin folder, or where the
// build was configured to install). "" with a message naming every place
// looked in when none holds them all.
std::string find_data_dir(const std::string& given, std::string& error);

// Loads the three data files from `data_dir`. On a missing or broken file
// returns false with a message naming it.
bool load_analysis_models(const std::string& data_dir, std::unique_ptr<AnalysisModels>& models,
                          std::string& error);

// What one worker process owns: one PhotoAnalyser a process, made before the
// workers are forked. Shared by all workers, and only read: the shape
// predictor (dlib documents one instance as safe to use from many threads)
// and the model vertices. Each process's own: the cascade classifier (its
// search keeps per-image state in the object, so a copy of it shares that
// state and a process holds one), the face detector (its call operator is
// not const and keeps scratch buffers), the AnalysisState.
struct PhotoAnalyser {
  explicit PhotoAnalyser(const AnalysisModels& models);
  cv::CascadeClassifier cascade;
  LandmarkLocator locator;
  const AnalysisModels& models;
};
