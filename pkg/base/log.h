// Structured logging: one JSON object per line on standard error,
// {"time":...,"level":"INFO","msg":...,<attributes>}. Records below info are dropped.
//
//   log.Info("vestrion listening", {{"addr", addr}});
//   log.Warn("renewal failed", {{"domain", name}, {"err", err}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/timeutil.h"

namespace vestrion::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Attr is one key/value attribute of a log record.
struct Attr {
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool>;

  Attr(std::string_view k, std::string_view v) : Key(k), Value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : Key(k), Value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : Key(k), Value(v) {}
  Attr(std::string_view k, const Error& e) : Key(k), Value(e.Message()) {}
  Attr(std::string_view k, bool v) : Key(k), Value(v) {}
  Attr(std::string_view k, double v) : Key(k), Value(v) {}
  Attr(std::string_view k, Duration d) : Key(k), Value(FormatDuration(d)) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string_view k, I v) : Key(k) {
    if constexpr (std::is_signed_v<I>) {
      Value = static_cast<int64_t>(v);
    } else {
      Value = static_cast<uint64_t>(v);
    }
  }

  std::string Key;
  Variant Value;
};

// Sink receives finished lines; the default writes to standard error.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

class StderrSink final : public LogSink {
 public:
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
};

// Logger is a cheap handle; copies share the sink. With() adds attributes to every record.
class Logger {
 public:
  // A logger that writes to standard error at info level.
  Logger();
  explicit Logger(std::shared_ptr<LogSink> sink, Level min = Level::kInfo);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  Logger With(std::initializer_list<Attr> attrs) const;
  bool Enabled(Level level) const { return level >= min_; }

  // A logger that drops everything (tests that do not look at logs).
  static Logger Discard();

 private:
  std::shared_ptr<LogSink> sink_;
  Level min_ = Level::kInfo;
  std::vector<Attr> base_;
};

// MemorySink keeps lines for tests that check what was logged.
class MemorySink final : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vestrion::base
