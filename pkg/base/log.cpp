/*
 * Turns a log call into one JSON line and hands it to a sink. Logger::Log filters by level, writes
 * the fixed keys, then the logger's own attributes and the call's, and passes the finished line to
 * the sink that copies of the logger share. Sinks take a complete line, line feed included.
 */
#include "pkg/base/log.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/base/json_codec.h"

namespace vestrion::base {
namespace {

class DiscardSink final : public LogSink {
 public:
  void Write(std::string_view /*line*/) override {}
};

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "INFO";
}

void WriteAttr(json::Writer& w, const Attr& a) {
  w.Key(a.Key);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<V, double>) {
          w.Double(v);
        } else {
          // Only bool remains here, so a type added to Attr::Variant needs its own branch above.
          w.Bool(v);
        }
      },
      a.Value);
}

}  // namespace

void StderrSink::Write(std::string_view line) {
  // Held over the whole loop, so a line that takes several writes is not mixed with another
  // thread's through this sink.
  std::lock_guard lock(mu_);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    done += static_cast<size_t>(n);
  }
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

Logger::Logger() : sink_(std::make_shared<StderrSink>()) {}

Logger::Logger(std::shared_ptr<LogSink> sink, Level min) : sink_(std::move(sink)), min_(min) {}

Logger Logger::Discard() {
  // Lower levels return before formatting; error records still pass the filter and are built, then
  // dropped by the sink.
  return Logger(std::make_shared<DiscardSink>(), Level::kError);
}

// Works on a copy, so the original logger keeps its own attributes while both write to the same
// sink.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.base_.insert(l.base_.end(), attrs.begin(), attrs.end());
  return l;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  json::Writer w(line, json::Options{.EscapeHTML = false});
  w.BeginObject();
  w.Key("time");
  w.String(FormatRFC3339Nano(Time::Now()));
  w.Key("level");
  w.String(LevelName(level));
  w.Key("msg");
  w.String(msg);
  for (const Attr& a : base_) WriteAttr(w, a);
  for (const Attr& a : attrs) WriteAttr(w, a);
  w.EndObject();
  line += '\n';
  sink_->Write(line);
}

}  // namespace vestrion::base
