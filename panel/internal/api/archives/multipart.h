// A streaming reader of multipart/form-data bodies: the parts come one at a time off the
// request, so an upload of any size passes through a fixed buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "panel/internal/http/server/http.h"
#include "pkg/base/result.h"

namespace vestrion::api::archives {

// FormPart is the head of one part.
struct FormPart {
  std::string Name;      // the form field
  std::string FileName;  // the client's file name; empty for a text field
  bool IsFile = false;   // a filename parameter was given, even an empty one
};

class MultipartReader {
 public:
  // New reads the boundary from the request's Content-Type.
  static base::Result<MultipartReader> New(httpserver::Request& r);

  // Next skips what is left of the current part and reads the next part's head; absent after
  // the last part.
  base::Result<std::optional<FormPart>> Next();
  // Read reads the current part's content: 0 at its end.
  base::Result<size_t> Read(std::span<char> buf);

 private:
  MultipartReader(httpserver::Request& r, std::string boundary);
  // Fill reads more of the body; false once it has ended.
  base::Result<bool> Fill();

  httpserver::Request* r_;
  std::string delim_;  // "\r\n--" and the boundary
  std::string buf_;    // unread bytes from pos_ on
  size_t pos_ = 0;
  bool eof_ = false;
  bool in_part_ = false;
  bool part_done_ = false;
  bool finished_ = false;
};

// UploadForm is a multipart form whose file field "archive" went to a sink as it arrived.
struct UploadForm {
  std::map<std::string, std::string> Values;  // text fields, first value of each
  bool HadFile = false;
  std::string FileName;  // the client's name of the file part

  // Value is a form value: a query parameter of the name comes before a text field.
  std::string Value(const httpserver::Request& r, const std::string& name) const;
};

// FileSink takes the file part: it gets the part's head and a reader of its content.
using FileSink = std::function<base::Result<void>(const FormPart& part, MultipartReader& body)>;

// ReadUploadForm reads the whole form, handing the first part of the field "archive" to sink
// and keeping the text fields (at most 64 MiB of them). A malformed form fails with its parser's
// text; what the sink returns comes back unchanged.
base::Result<UploadForm> ReadUploadForm(httpserver::Request& r, const FileSink& sink);

// ErrBadForm is matched by every failure of the form's parser.
inline const base::Error ErrBadForm = base::Sentinel("multipart");

}  // namespace vestrion::api::archives
