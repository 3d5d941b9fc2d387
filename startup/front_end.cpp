#include "startup/front_end.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "cores/cpu_count.h"

int analysis_jobs(int requested) { return requested > 0 ? requested : usable_cpus(); }

void quiet_opencv(int jobs) {
  // No OpenCL: OpenCV would load its library, and a GPU's driver, in a
  // worker on its first photo, and a confined worker maps no code.
  ::setenv("OPENCV_OPENCL_RUNTIME", "disabled", 1);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  if (jobs > 1) cv::setNumThreads(1);
}

std::unique_ptr<AnalysisModels> load_models(const std::string& given, std::string& data_dir,
                                            std::string& error) {
  std::unique_ptr<AnalysisModels> models;
  data_dir = find_data_dir(given, error);
  if (data_dir.empty() || !load_analysis_models(data_dir, models, error)) return nullptr;
  return models;
}

std::unique_ptr<WorkerProcesses> start_workers(
    std::unique_ptr<AnalysisModels> models,
    const std::function<WorkerTaskMaker(const AnalysisModels&)>& task,
    const WorkerSettings& settings, std::string& error) {
  warm_up_opencv(*models);
  const AnalysisModels& loaded = *models.release();
  // In each worker, before it is confined: OpenCV's TBB threads load TBB's
  // allocator on their first task, and a confined worker maps no code.
  WorkerTaskMaker make = [made = task(loaded)] {
    ::dlopen("libtbbmalloc.so.2", RTLD_NOW | RTLD_GLOBAL);  // absent: TBB uses malloc
    return made();
  };
  auto workers = std::make_unique<WorkerProcesses>(std::move(make), settings);
  if (!workers->start(error)) {
    if (settings.confinement != Confinement::kNone) {
      error += "; --no-sandbox runs the analyses unconfined";
    }
    return nullptr;
  }
  return workers;
}
