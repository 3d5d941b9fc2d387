#include "batch/photo_task.h"

#include <iostream>
#include <memory>
#include <vector>

#include "batch/result_line.h"

namespace {

// Fields that hold no NUL (paths, status lines, result lines), joined by
// NUL for the channel.
std::string join_fields(const std::vector<std::string>& fields) {
  std::string joined;
  for (const std::string& field : fields) joined += field + '\0';
  return joined;
}

std::vector<std::string> split_fields(const std::string& joined) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = joined.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(joined.substr(start, end - start));
  }
  return fields;
}

PhotoLine line_of(const std::string& path, const PhotoResult& result, OutputFormat format) {
  return {result.status, result_line(path, result, format), result.write_error,
          !result.normalised_path.empty(), !result.annotated_path.empty()};
}

}  // namespace

WorkerTaskMaker photo_task(const AnalysisModels& models, const BatchOptions& options) {
  // Made once, before the workers are forked: each worker process has its
  // own copy of it, and none loads the cascade again.
  auto analyser = std::make_shared<PhotoAnalyser>(models);
  return [analyser, &options] {
    return [analyser, &options](const std::string& request) {
      const std::vector<std::string> job = split_fields(request);
      const PhotoResult result =
          analyse_photo(job.at(0), job.at(1), job.at(2),
                        PhotoLimits{options.max_pixels, options.formats}, *analyser);
      const PhotoLine line = line_of(job.at(0), result, options.format);
      return join_fields({line.status, line.line, line.write_error,
                          line.normalised_written ? "1" : "", line.annotated_written ? "1" : ""});
    };
  };
}

PhotoLine analyse_in_worker(const Job& job, const BatchOptions& options, WorkerProcesses& workers,
                            int slot) {
  const WorkerOutcome outcome =
      workers.run(slot, join_fields({job.input.path, job.output_path, job.annotated_path}));
  const std::vector<std::string> fields = split_fields(outcome.answer);
  // One whole line, and a status an analysis gives, or the worker is not to
  // be believed.
  const bool sound = fields.size() == 5 && is_analysis_status(fields[0]) && !fields[1].empty() &&
                     fields[1].find('\n') == fields[1].size() - 1;
  if (outcome.answered && sound) {
    return {fields[0], fields[1], fields[2], !fields[3].empty(), !fields[4].empty()};
  }
  std::string message = outcome.message;
  if (outcome.answered) {
    workers.discard(slot);
    message = "its worker process's answer made no sense";
  }
  std::cerr << "faceprobe-batch: " + job.input.path + " was not analysed: " + message + "\n";
  PhotoResult failed;
  failed.status = kAnalysisFailed;
  failed.payload = message;
  return line_of(job.input.path, failed, options.format);
}
