// Error values with a wrapped cause chain.
//
// An Error is an immutable, cheaply copied handle. Its text is complete (prefixes and the
// causes' text included); its causes stay reachable, so callers test for a sentinel
// through any number of prefixes:
//
//   inline const Error ErrNotFound = Sentinel("store: not found");
//   Error e = Wrap(ErrNotFound, "get account %d", 7);   // "get account 7: store: not found"
//   e.Is(ErrNotFound);                                  // true: identity, not text
//
// Errorf renders Go-style formats; every Error argument used with "%w" becomes a cause.
#pragma once

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/format.h"

namespace vestrion::base {

class Error;

// ErrorDetail is an optional typed payload of one link of the chain (an errno, a process
// exit status, an agent's error code). Detail types derive from it; As<T> finds them.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // Matches lets a detail stand for a sentinel it does not hold by identity
  // (an ENOENT errno matches ErrNotExist).
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  // The empty error: "no error". Result<T> never holds one; it serves accumulators.
  Error() = default;

  static Error New(std::string text);
  static Error WithCauses(std::string text, std::vector<Error> causes,
                          std::shared_ptr<const ErrorDetail> detail = nullptr);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& Message() const;
  // str() lets an Error stand wherever text is formatted.
  const std::string& str() const { return Message(); }

  // Is reports whether this error or any error in its cause tree is target
  // (by identity) or carries a detail that matches target.
  bool Is(const Error& target) const;

  // As returns the first detail of type T in the cause tree (depth first), or null.
  template <typename T>
  const T* As() const {
    if (!node_) return nullptr;
    if (auto* d = dynamic_cast<const T*>(node_->Detail.get())) return d;
    for (const Error& c : node_->Causes) {
      if (const T* d = c.As<T>()) return d;
    }
    return nullptr;
  }

  const std::vector<Error>& Causes() const;
  const ErrorDetail* Detail() const { return node_ ? node_->Detail.get() : nullptr; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string Text;
    std::vector<Error> Causes;
    std::shared_ptr<const ErrorDetail> Detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Sentinel makes a fixed error value that callers compare by identity.
inline Error Sentinel(std::string text) {
  return Error::New(std::move(text));
}
inline Error New(std::string text) {
  return Error::New(std::move(text));
}

namespace err_detail {
Error Build(std::string text, std::span<const fmt_detail::Arg> args, std::string_view fmt);
}

// Errorf formats like Format; each Error argument consumed by a "%w" verb becomes a cause.
template <typename... Args>
Error Errorf(FormatString<Args...> fmt, const Args&... args) {
  std::array<fmt_detail::Arg, sizeof...(Args)> arr{fmt_detail::MakeArg(args)...};
  std::string text = fmt_detail::FormatArgs(fmt.text(), arr);
  return err_detail::Build(std::move(text), arr, fmt.text());
}

// Wrap prefixes cause with a formatted context: "<context>: <cause>".
template <typename... Args>
Error Wrap(const Error& cause, FormatString<Args...> fmt, const Args&... args) {
  std::string text = Format(RuntimeFormat(fmt.text()), args...);
  text += ": ";
  text += cause.Message();
  return Error::WithCauses(std::move(text), {cause});
}

// Join combines errors (empty ones skipped) into one whose text is their texts joined
// by line feeds; each stays reachable. Joining nothing gives the empty error.
Error Join(const std::vector<Error>& errs);

// --- Operating-system errors -------------------------------------------------------

// ErrnoDetail carries the errno of a failed system call.
class ErrnoDetail final : public ErrorDetail {
 public:
  explicit ErrnoDetail(int code) : code_(code) {}
  int code() const { return code_; }
  bool Matches(const Error& target) const override;

 private:
  int code_;
};

// ErrnoText gives the lower-case system text of an errno value ("no such file or directory").
std::string ErrnoText(int code);
// SysError is the error for an errno value: its text is ErrnoText(code).
Error SysError(int code);
// PathError is "<op> <path>: <errno text>", as file operations report failures.
Error PathError(std::string_view op, std::string_view path, int code);
// ErrnoOf returns the errno carried anywhere in err's chain, or 0.
int ErrnoOf(const Error& err);

// Kind sentinels matched by errno details anywhere in a chain.
inline const Error ErrNotExist = Sentinel("file does not exist");
inline const Error ErrExist = Sentinel("file already exists");
inline const Error ErrPermission = Sentinel("permission denied");

// Cancellation sentinels of Context.
inline const Error ErrCanceled = Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

// ErrEOF marks the end of a byte stream reached before anything was read.
inline const Error ErrEOF = Sentinel("EOF");
// ErrUnexpectedEOF marks a stream that ended in the middle of a record.
inline const Error ErrUnexpectedEOF = Sentinel("unexpected EOF");

// FromException turns an exception caught at a component boundary into an error.
Error FromException(std::string_view op, const std::exception& e);

}  // namespace vestrion::base
