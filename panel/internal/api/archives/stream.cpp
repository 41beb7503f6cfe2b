#include "panel/internal/api/archives/stream.h"

#include <boost/json.hpp>
#include <utility>

#include "pkg/base/json_codec.h"

namespace vestrion::api::archives {

ImportStream::ImportStream(httpserver::ResponseWriter& w, const base::Clock* clock) : w_(w), clock_(clock) {}

void ImportStream::StartLocked() {
  begun_ = true;
  w_.Header().Set("Content-Type", "application/x-ndjson; charset=utf-8");
  // Asks a proxy in front of the panel not to hold the lines back.
  w_.Header().Set("X-Accel-Buffering", "no");
  w_.Header().Set("Cache-Control", "no-store");
  w_.WriteHeader(200);
}

void ImportStream::Begin() {
  const std::lock_guard lock(mu_);
  if (begun_) return;
  StartLocked();
  (void)w_.Flush();
}

void ImportStream::Phase(std::string_view phase, std::string_view message) {
  Emit(ImportEvent{.Phase = std::string(phase), .Message = std::string(message)});
}

void ImportStream::Error(std::string_view code, std::string_view message) {
  Emit(ImportEvent{.Phase = "error", .Message = std::string(message), .ErrorCode = std::string(code)});
}

void ImportStream::LogText(std::string message) {
  Emit(ImportEvent{.Phase = "log", .Message = std::move(message)});
}

void ImportStream::Emit(ImportEvent event) {
  const std::lock_guard lock(mu_);
  if (!begun_) StartLocked();
  if (event.At == 0) event.At = (clock_ != nullptr ? clock_->Now() : base::Time::Now()).UnixMilli();
  // A manifest is written as given: text that is no JSON would break the line for the reader.
  base::Result<std::string> line = base::New("");
  if (boost::system::error_code ec;
      !event.Manifest.empty() && (boost::json::parse(event.Manifest.Text, ec), ec)) {
    line = base::Errorf("json: invalid manifest value: %s", ec.message());
  } else {
    line = base::json::Marshal(event);
  }
  const std::string text =
      line ? std::move(*line)
           : base::Format(R"({"phase":"error","error_code":"marshal","message":%q})", line.error().Message());
  // A client that went away loses the rest of the lines; the import itself goes on.
  (void)w_.Write(text);
  (void)w_.Write("\n");
  (void)w_.Flush();
}

}  // namespace vestrion::api::archives
