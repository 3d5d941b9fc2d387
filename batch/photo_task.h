// What faceprobe-batch's worker processes do with a photo: they analyse it,
// write its files and make its result line, so that a photo whose analysis
// crashes or hangs costs its own line and nothing else.
#pragma once

#include <string>

#include "analysis/photo_analysis.h"
#include "batch/job_queue.h"
#include "batch/options.h"
#include "workers/worker_processes.h"

// The task each worker process runs, with its own copy of a PhotoAnalyser over
// `models`, made in this process before the workers are forked.
WorkerTaskMaker photo_task(const AnalysisModels& models, const BatchOptions& options);

// The photo of `job` analysed in the worker process of `slot`. A worker that
// dies or overruns gives the line ERROR: ANALYSIS FAILED, with what happened
// in its message; the next photo gets a new worker.
AnalysisAnswer analyse_in_worker(const Job& job, const BatchOptions& options,
                                 WorkerProcesses& workers, int slot);
