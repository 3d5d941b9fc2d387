// What faceprobe-batch and faceprobe-serve both do before their first photo:
// OpenCV kept quiet and to one thread, the data files loaded once, and the
// worker processes forked and confined while the process has one thread.
#pragma once

#include <memory>
#include <string>

#include "analysis/photo_analysis.h"
#include "workers/worker_processes.h"

// `requested` (--jobs) when given, else one per processor the process may use.
int analysis_jobs(int requested);

// Call first, before any OpenCV call: our own messages say what failed,
// OpenCL stays off (a confined worker could not load it), and
// with several workers keeping the cores busy, OpenCV's threads inside each
// call would only compete with them.
void quiet_opencv(int jobs);

// The three data files from --data (`given`) or the usual places, loaded
// once; `data_dir` receives their folder. Null with `error` naming a missing
// or broken file.
std::unique_ptr<AnalysisModels> load_models(const std::string& given, std::string& data_dir,
                                            std::string& error);

// Warms OpenCV up, then forks the workers, each with `task`'s copy of the
// models, which are never freed (their pages are shared copy-on-write; freeing
// them one by one at exit took 0.3 s). Call while this process has one
// thread. Null with `error` when a worker could not start or confine itself.
std::unique_ptr<WorkerProcesses> start_workers(
    std::unique_ptr<AnalysisModels> models,
    const std::function<WorkerTaskMaker(const AnalysisModels&)>& task,
    const WorkerSettings& settings, std::string& error);
