// The import progress stream: one HTTP answer turned into newline-delimited JSON events, each
// flushed as it is written, so that a long import shows its steps as they happen.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "panel/internal/api/archives/records.h"
#include "panel/internal/http/server/http.h"
#include "pkg/base/format.h"
#include "pkg/base/timeutil.h"

namespace vestrion::api::archives {

// ImportStream writes the events of one import on its request's answer. Its operations may be
// called from several threads of the same import: lines never interleave, and the status and
// headers go out exactly once.
class ImportStream {
 public:
  // clock, when set, stamps the events (tests); else the system's clock.
  explicit ImportStream(httpserver::ResponseWriter& w, const base::Clock* clock = nullptr);

  // Begin sends the status 200 and the stream's headers, once, and flushes them.
  void Begin();
  void Phase(std::string_view phase, std::string_view message);
  // Error writes the failure that ends the import.
  void Error(std::string_view code, std::string_view message);
  // Log writes a free-text line; it is also the logging callback the converters take.
  template <typename... Args>
  void Log(base::FormatString<Args...> fmt, const Args&... args) {
    LogText(base::Format(fmt, args...));
  }
  void LogText(std::string message);
  // Emit writes one event; an event without a time gets the current one.
  void Emit(ImportEvent event);

 private:
  void StartLocked();

  httpserver::ResponseWriter& w_;
  const base::Clock* clock_;
  std::mutex mu_;
  bool begun_ = false;
};

}  // namespace vestrion::api::archives
