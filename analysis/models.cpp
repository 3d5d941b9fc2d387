/*
 * Finds the folder holding the three data files and loads them once. find_data_dir tries the
 * candidate folders in order and reports every miss. load_analysis_models loads the cascade, the
 * vertices and then the predictor, stopping at the first failure.
 */
#include "analysis/models.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <sstream>
#include <vector>

#include "face/detection.h"
#include "model/candide.h"

namespace fs = std::filesystem;

std::string find_data_dir(const std::string& given, std::string& error) {
  // A folder given on the command line is returned unchecked; loading names any missing file
  // later.
  if (!given.empty()) return given;
  const char* const files[] = {kCascadeFile, kShapePredictorFile, kModelFile};
  // Beside the installed program (bin/../share/faceprobe, whatever the
  // prefix), then where the build meant to install them.
  std::vector<std::string> places = {"."};
  std::error_code failed;
  // When the program's own path cannot be read, the place beside it is skipped.
  const fs::path program = fs::read_symlink("/proc/self/exe", failed);
  if (!failed) {
    places.push_back((program.parent_path().parent_path() / "share" / "faceprobe").string());
  }
  // This keeps the configured folder from being tried twice.
  if (places.back() != FACEPROBE_DATA_DIR) places.push_back(FACEPROBE_DATA_DIR);
  std::string missing;
  for (const std::string& place : places) {
    std::string absent;
    for (const char* file : files) {
      std::error_code ignored;
      if (!fs::exists(place + "/" + file, ignored)) absent += " " + std::string(file);
    }
    // A folder counts only when it holds all three files.
    if (absent.empty()) return place;
    missing += (missing.empty() ? "" : "; ") + std::string("not in ") +
               (place == "." ? "the working directory" : place) + ":" + absent;
  }
  error = "the data files are not to be found (" + missing + "); give --data DIR";
  return "";
}

bool load_analysis_models(const std::string& data_dir, std::unique_ptr<AnalysisModels>& models,
                          std::string& error) {
  const std::string cascade_path = data_dir + "/" + kCascadeFile;
  cv::CascadeClassifier cascade;
  if (!cascade.load(cascade_path)) {
    error = "cannot load the face cascade " + cascade_path;
    return false;
  }
  const std::string model_path = data_dir + "/" + kModelFile;
  AnalysisState state;
  std::ostringstream diagnostics;
  try {
    read_model_vertices(state, model_path, diagnostics);
  } catch (const std::exception& e) {
    diagnostics << e.what();
  }
  // Any diagnostic text, or a caught exception's message, means failure; only its first line is
  // reported.
  if (!diagnostics.str().empty()) {
    const std::string first = diagnostics.str().substr(0, diagnostics.str().find('\n'));
    error = "the face model " + model_path + " is missing or broken: " + first;
    return false;
  }
  try {
    models.reset(
        new AnalysisModels{cascade, LandmarkLocator(data_dir + "/" + kShapePredictorFile), {}});
  } catch (const std::exception& e) {
    error = std::string("cannot load the shape predictor: ") + e.what();
    return false;
  }
  // The vertices are copied only now, because `models` exists only after the reset.
  std::copy(std::begin(state.model_vertices), std::end(state.model_vertices),
            std::begin(models->vertices));
  return true;
}

// The cascade and locator are copied; `models` is held by reference, so it must outlive the
// analyser.
PhotoAnalyser::PhotoAnalyser(const AnalysisModels& models)
    : cascade(models.cascade), locator(models.locator), models(models) {}
