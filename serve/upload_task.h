// What faceprobe-serve's worker processes do with an upload: its bytes are
// analysed from memory, and the answer comes back as the JSON the client
// gets.
#pragma once

#include <string>

#include "analysis/photo_analysis.h"
#include "workers/worker_processes.h"

// The task each worker process runs, with its own copy of a PhotoAnalyser
// over `models`, made in this process before the workers are forked. Its
// answer's text is the JSON object for the client, with its line break.
WorkerTaskMaker upload_task(const AnalysisModels& models, const PhotoLimits& limits);
