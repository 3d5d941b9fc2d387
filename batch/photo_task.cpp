/*
 * Builds the job each worker process runs on a photo, and lets the parent hand a job to one worker
 * slot. photo_task makes a single shared PhotoAnalyser and returns a maker; each task the maker
 * yields analyses one AnalysisRequest and returns its answer. analyse_in_worker fills a request
 * from a Job and runs it in the given slot. When no answer comes back, it builds an
 * analysis-failed result in this process. Both paths go through line_of, so a failed photo's line
 * has the same format as any other.
 */
#include "batch/photo_task.h"

#include <memory>

#include "batch/result_line.h"

namespace {

// The two flags say whether a normalised file and an annotated picture were written, read from
// whether their paths are non-empty.
AnalysisAnswer line_of(const std::string& path, const PhotoResult& result, OutputFormat format) {
  return {result.status, result_line(path, result, format), result.write_error,
          !result.normalised_path.empty(), !result.annotated_path.empty()};
}

}  // namespace

WorkerTaskMaker photo_task(const AnalysisModels& models, const BatchOptions& options) {
  // Made once, before the workers are forked: each worker process has its
  // own copy of it, and none loads the cascade again.
  auto analyser = std::make_shared<PhotoAnalyser>(models);
  // `options` is captured by reference, so the BatchOptions passed in must outlive every task this
  // maker produces.
  return [analyser, &options] {
    return [analyser, &options](const AnalysisRequest& request) {
      const PhotoResult result =
          analyse_photo(request.photo_path, request.output_path, request.annotated_path,
                        PhotoLimits{options.max_pixels, options.formats}, *analyser);
      return line_of(request.photo_path, result, options.format);
    };
  };
}

AnalysisAnswer analyse_in_worker(const Job& job, const BatchOptions& options,
                                 WorkerProcesses& workers, int slot) {
  AnalysisRequest request;
  request.photo_path = job.input.path;
  request.output_path = job.output_path;
  request.annotated_path = job.annotated_path;
  const WorkerOutcome outcome = workers.run(slot, request);
  if (outcome.answered) return outcome.answer;
  // This result has no paths, so line_of reports no files written, and the outcome's message
  // travels as payload into the line's message field.
  PhotoResult failed;
  failed.status = Status::kAnalysisFailed;
  failed.payload = outcome.message;
  return line_of(job.input.path, failed, options.format);
}
