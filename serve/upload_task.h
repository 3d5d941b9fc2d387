// What faceprobe-serve's worker processes do with an upload: its bytes are
// analysed from memory, and the answer comes back as the JSON the client
// gets.
#pragma once

#include <string>

#include "analysis/photo_analysis.h"
#include "workers/worker_processes.h"

// A worker's request: the photo's bytes, then '1' when the normalised image
// is wanted in the answer, else '0'.
std::string upload_request(std::string photo, bool with_normalised);

// The task each worker process runs, with its own copy of a PhotoAnalyser over
// `models`, made in this process before the workers are forked.
WorkerTaskMaker upload_task(const AnalysisModels& models, const PhotoLimits& limits);

// Splits a worker's answer into the analysis status and the JSON text (with
// its line break) for the client; false for an answer no worker makes.
bool split_upload_answer(const std::string& answer, std::string& status, std::string& json);
