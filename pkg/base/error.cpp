/*
 * Builds error nodes and searches the cause trees they form. New makes a leaf, while Build, Join,
 * SysError and PathError go through WithCauses, which attaches causes and an optional detail. Is
 * walks that tree by node identity and also asks details; ErrnoDetail answers there for the
 * file-kind sentinels.
 */
#include "pkg/base/error.h"

#include <cstring>

namespace vestrion::base {

bool ErrorDetail::Matches(const Error& /*target*/) const {
  return false;
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->Text = std::move(text);
  return Error(std::move(n));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes,
                        std::shared_ptr<const ErrorDetail> detail) {
  auto n = std::make_shared<Node>();
  n->Text = std::move(text);
  for (Error& c : causes) {
    // Empty errors are dropped here, so a node's cause list holds only real errors.
    if (c) n->Causes.push_back(std::move(c));
  }
  n->Detail = std::move(detail);
  return Error(std::move(n));
}

const std::string& Error::Message() const {
  // The result is a reference, so the empty error needs a string that outlives the call.
  static const std::string kEmpty;
  return node_ ? node_->Text : kEmpty;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> kNone;
  return node_ ? node_->Causes : kNone;
}

bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return false;
  if (node_ == target.node_) return true;
  if (node_->Detail && node_->Detail->Matches(target)) return true;
  for (const Error& c : node_->Causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

namespace err_detail {

// For "handler: %w (after %d tries)", %w takes argument 0, which becomes a cause, and %d takes
// argument 1. A %v also uses up its argument but adds no cause, so later verbs stay aligned.
Error Build(std::string text, std::span<const fmt_detail::Arg> args, std::string_view fmt) {
  // Find which arguments the "%w" verbs consumed: walk the format the same way the
  // formatter does, counting verbs.
  std::vector<Error> causes;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    size_t j = i + 1;
    while (j < fmt.size() && std::strchr("-+#0 .0123456789", fmt[j]) != nullptr) ++j;
    if (j >= fmt.size()) break;
    i = j;
    // "%%" prints a percent sign and uses no argument, so next must not move.
    if (fmt[j] == '%') continue;
    if (next >= args.size()) break;
    const fmt_detail::Arg& a = args[next++];
    if (fmt[j] == 'w' && a.Tag == fmt_detail::Arg::Kind::kError && *a.Err) causes.push_back(*a.Err);
  }
  return Error::WithCauses(std::move(text), std::move(causes));
}

}  // namespace err_detail

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    // Testing kept rather than the loop position keeps skipped errors from leaving blank lines.
    if (!kept.empty()) text += "\n";
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::WithCauses(std::move(text), std::move(kept));
}

bool ErrnoDetail::Matches(const Error& target) const {
  // These comparisons are by identity, so another sentinel with the same text does not match.
  if (target == ErrNotExist) return code_ == ENOENT;
  if (target == ErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == ErrPermission) return code_ == EACCES || code_ == EPERM;
  return false;
}

std::string ErrnoText(int code) {
  const char* d = strerrordesc_np(code);
  // strerrordesc_np returns null for a number it does not know.
  if (d == nullptr) return "errno " + std::to_string(code);
  std::string s(d);
  // System texts start with a capital; error chains read better in lower case, except
  // where the first word is an acronym ("RPC struct is bad", "I/O error").
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])) && s[1] != '/') {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error SysError(int code) {
  return Error::WithCauses(ErrnoText(code), {}, std::make_shared<ErrnoDetail>(code));
}

Error PathError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  text += " ";
  text += path;
  text += ": ";
  text += ErrnoText(code);
  // WithCauses does not add a cause's text, so the errno text is appended above; the SysError
  // cause carries the number for Is and ErrnoOf.
  return Error::WithCauses(std::move(text), {SysError(code)});
}

int ErrnoOf(const Error& err) {
  const auto* d = err.As<ErrnoDetail>();
  // 0 covers both an empty error and a chain without an errno detail.
  return d ? d->code() : 0;
}

Error FromException(std::string_view op, const std::exception& e) {
  if (op.empty()) return New(e.what());
  return New(std::string(op) + ": " + e.what());
}

}  // namespace vestrion::base
