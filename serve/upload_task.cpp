#include "serve/upload_task.h"

#include <memory>
#include <string_view>
#include <vector>

#include "analysis/json_result.h"
#include "cores/task_pool.h"
#include "serve/memory_budget.h"

std::string upload_request(std::string photo, bool with_normalised) {
  photo.push_back(with_normalised ? '1' : '0');
  return photo;
}

WorkerTaskMaker upload_task(const AnalysisModels& models, const PhotoLimits& limits) {
  // Made once, before the workers are forked: each worker process has its
  // own copy of it, and none loads the cascade again.
  auto analyser = std::make_shared<PhotoAnalyser>(models);
  return [analyser, limits] {
    return [analyser, limits](const std::string& request) {
      const std::string_view photo(request.data(), request.empty() ? 0 : request.size() - 1);
      const bool with_normalised = !request.empty() && request.back() == '1';
      // For good: the front end replaces this worker after the photo.
      if (analysed_in_background(read_image_header(photo), limits.max_pixels)) {
        run_in_background();
      }
      std::vector<unsigned char> jpeg;
      const PhotoResult result =
          analyse_photo_bytes(photo, limits, *analyser, with_normalised ? &jpeg : nullptr);
      Json answer;
      answer["status"] = result.status;
      if (result.status == "ok") answer["record"] = result.payload;
      add_analysis_fields(answer, result);
      if (with_normalised && result.status == "ok") {
        answer["normalised_jpeg"] = base64(std::string(jpeg.begin(), jpeg.end()));
      }
      return result.status + "\n" + json_text(answer) + "\n";
    };
  };
}

bool split_upload_answer(const std::string& answer, std::string& status, std::string& json) {
  const size_t end = answer.find('\n');
  if (end == std::string::npos) return false;
  status = answer.substr(0, end);
  json = answer.substr(end + 1);
  return is_analysis_status(status) && json.size() > 2 && json.front() == '{' &&
         json.back() == '\n';
}
