#include "serve/upload_task.h"

#include <memory>
#include <string_view>
#include <vector>

#include "analysis/json_result.h"
#include "cores/task_pool.h"
#include "serve/memory_budget.h"

WorkerTaskMaker upload_task(const AnalysisModels& models, const PhotoLimits& limits) {
  // Made once, before the workers are forked: each worker process has its
  // own copy of it, and none loads the cascade again.
  auto analyser = std::make_shared<PhotoAnalyser>(models);
  return [analyser, limits] {
    return [analyser, limits](const AnalysisRequest& request) {
      const std::string_view photo = request.photo;
      const bool with_normalised = request.with_normalised;
      // For good: the front end replaces this worker after the photo.
      if (analysed_in_background(read_image_header(photo), limits.max_pixels)) {
        run_in_background();
      }
      std::vector<unsigned char> jpeg;
      const PhotoResult result =
          analyse_photo_bytes(photo, limits, *analyser, with_normalised ? &jpeg : nullptr);
      Json answer;
      answer["status"] = status_text(result.status);
      if (result.status == Status::kOk) answer["record"] = result.payload;
      add_analysis_fields(answer, result);
      if (with_normalised && result.status == Status::kOk) {
        answer["normalised_jpeg"] = base64(std::string(jpeg.begin(), jpeg.end()));
      }
      AnalysisAnswer upload;
      upload.status = result.status;
      upload.text = json_text(answer) + "\n";
      return upload;
    };
  };
}
