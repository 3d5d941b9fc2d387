#include "serve/routes.h"

#include <chrono>
#include <iostream>
#include <string>

#include "analysis/json_result.h"
#include "serve/memory_budget.h"
#include "serve/multipart.h"
#include "serve/upload_task.h"

namespace {

HttpAnswer json_answer(int status, const Json& body) {
  return HttpAnswer{status, json_text(body) + "\n"};
}

HttpAnswer error_answer(int status, const std::string& text) {
  return json_answer(status, Json{{"error", text}});
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Whether the query holds `name`=1.
bool query_flag(const std::string& target, const std::string& name) {
  const size_t question = target.find('?');
  if (question == std::string::npos) return false;
  const std::string query = "&" + target.substr(question + 1) + "&";
  return query.find("&" + name + "=1&") != std::string::npos;
}

// The upload is analysed in the thread's worker process, from memory, as
// faceprobe analyses a file: the same decoder, EXIF orientation, header check
// and normalised JPEG. A worker that dies or overruns costs this request
// alone: 500, or 503 for the timeout.
HttpAnswer analyse_upload(Service& service, std::string photo, bool with_normalised, int slot) {
  const auto start = std::chrono::steady_clock::now();
  AnalysisRequest request;
  request.photo = std::move(photo);
  request.with_normalised = with_normalised;
  WorkerOutcome outcome = service.workers->run(slot, request);
  if (!outcome.idle_reason.empty()) service.metrics.worker_restarted(outcome.idle_reason);
  if (!outcome.answered) {
    if (outcome.reason != "start") service.metrics.worker_restarted(outcome.reason);
    return error_answer(outcome.reason == "timeout" ? 503 : 500,
                        "the photo was not analysed: " + outcome.message);
  }
  service.metrics.analysis_finished(
      status_text(outcome.answer.status),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return HttpAnswer{200, std::move(outcome.answer.text)};
}

void handle_analyse(Service& service, HttpRequest request, const Reply& reply,
                    const std::shared_ptr<const std::atomic<bool>>& gone) {
  std::string photo = std::move(request.body);
  if (is_form(request.content_type)) {
    std::string form = std::move(photo), error;
    if (!form_photo(request.content_type, form, photo, error)) {
      return reply(error_answer(400, error));
    }
  }
  if (photo.empty()) {
    return reply(error_answer(400, "the request body is empty: send the image file's bytes"));
  }
  // Known from the first bytes, before any decoder sees the body.
  const ImageHeader header = read_image_header(photo);
  if (!(service.limits.formats & format_bit(header.format))) {
    service.metrics.request_refused("format");
    return reply(
        error_answer(415, std::string("the body is ") +
                              (header.format == ImageFormat::kUnknown
                                   ? "of no image format known here"
                                   : std::string("a ") + format_name(header.format) + " image") +
                              "; this service analyses " + format_names(service.limits.formats)));
  }
  const int64_t cost = upload_cost(header, service.limits.max_pixels);
  const bool background = analysed_in_background(header, service.limits.max_pixels);
  const bool with_normalised = query_flag(request.target, "normalised");
  auto bytes = std::make_shared<std::string>(std::move(photo));
  const bool queued = service.pool->submit(
      [&service, bytes, with_normalised, background, reply, gone](int slot) {
        if (*gone) {
          service.metrics.analysis_dropped();
          return reply(error_answer(400, "the client left before its analysis began"));
        }
        try {
          reply(analyse_upload(service, std::move(*bytes), with_normalised, slot));
        } catch (const std::exception& e) {
          reply(error_answer(500, std::string("the analysis failed: ") + e.what()));
        }
        // A worker in the background cannot raise its priority again, and a
        // spent one has seen its share of clients: the next photo gets a new
        // worker, started after this reply.
        if (background || service.workers->spent(slot)) service.workers->discard(slot);
      },
      cost, background);
  if (!queued) {
    service.metrics.request_refused("queue");
    HttpAnswer busy =
        error_answer(503, "every analysis worker is busy and the queue is full; try again");
    busy.headers.emplace_back("Retry-After", "1");
    reply(std::move(busy));
  }
}

bool answer_from_header(Service& service, const HttpRequest& head, HttpAnswer& answer) {
  const std::string path = path_of(head.target);
  const char* allowed = path == "/analyse"                                              ? "POST"
                        : path == "/healthz" || path == "/readyz" || path == "/metrics" ? "GET"
                                                                                        : nullptr;
  if (!allowed) {
    answer = error_answer(
        404, "no such resource: POST /analyse, GET /healthz, GET /readyz, GET /metrics");
    return true;
  }
  if (head.method != allowed) {
    answer = error_answer(405, std::string("this resource answers ") + allowed + " only");
    answer.headers.emplace_back("Allow", allowed);
    return true;
  }
  // A worker that dies could no longer be replaced: the service would answer
  // some photos 500 for good, so it says it is neither live nor ready, and
  // its supervisor restarts it.
  const bool broken = (path == "/healthz" || path == "/readyz") && !service.workers->can_replace();
  if (broken) {
    answer =
        json_answer(503, Json{{"status", "broken"},
                              {"error", "the process that starts worker processes has ended"}});
  } else if (path == "/healthz") {
    answer = json_answer(200, Json{{"status", "ready"}});
  } else if (path == "/readyz") {
    answer = service.draining() ? json_answer(503, Json{{"status", "stopping"}})
                                : json_answer(200, Json{{"status", "ready"}});
  } else if (path == "/metrics") {
    answer = HttpAnswer{200, service.metrics.text(), "text/plain; version=0.0.4"};
  } else {
    return false;  // POST /analyse: its body is read
  }
  return true;
}

}  // namespace

RequestHandler service_routes(Service& service) {
  RequestHandler handler;
  handler.refuse_early = [&service](const HttpRequest& head, HttpAnswer& answer) {
    return answer_from_header(service, head, answer);
  };
  handler.handle = [&service](HttpRequest request, Reply reply,
                              std::shared_ptr<const std::atomic<bool>> gone) {
    handle_analyse(service, std::move(request), reply, gone);
  };
  return handler;
}
