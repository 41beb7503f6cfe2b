/*
 * Lets handlers run without a connection: NewTestRequest builds a request around a text body, and
 * ResponseRecorder keeps the status, header and body they produce. The first status freezes a copy
 * of the header, as sending it would.
 */
#include "panel/internal/http/server/recorder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vestrion::httpserver {
namespace {

class StringBody final : public RequestBody {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // At the end n is 0, which tells the reader of the body that nothing is left.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool Done() const override { return pos_ == data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins; later calls change neither it nor the header copy.
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

base::Result<void> ResponseRecorder::Write(std::string_view data) {
  // Writing without a status implies 200, and Flush does the same.
  if (status_ == 0) WriteHeader(200);
  body_ += data;
  return {};
}

base::Result<void> ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  flushed_ = true;
  return {};
}

Request NewTestRequest(std::string method, std::string target, TestRequestOptions opts) {
  // Must run before opts.Body is moved from below. A length the caller set is kept, even a wrong
  // one.
  if (!opts.Body.empty() && !opts.Header.Has("Content-Length")) {
    opts.Header.Set("Content-Length", std::to_string(opts.Body.size()));
  }
  if (!opts.Header.Has("Host")) opts.Header.Set("Host", "example.com");
  auto r = Request::Make({std::move(method), std::move(target), 11}, std::move(opts.Header),
                         std::move(opts.RemoteAddr), std::move(opts.Ctx),
                         std::make_unique<StringBody>(std::move(opts.Body)));
  if (!r) {
    std::fprintf(stderr, "NewTestRequest: %s\n", r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace vestrion::httpserver
