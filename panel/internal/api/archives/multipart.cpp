/*
 * Parses a multipart/form-data body as it arrives, keeping only a window of it in a buffer. Next
 * moves to the following part and parses its head, Read hands out that part's content up to the
 * next delimiter, and both pull in bytes through Fill. They share the buffer and the position
 * pos_, which stays on a delimiter until Next steps past it. ReadUploadForm drives the loop,
 * passes the file to the sink and gathers the text fields.
 */
#include "panel/internal/api/archives/multipart.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "pkg/base/strings.h"

namespace vestrion::api::archives {
namespace {

constexpr size_t kReadChunk = size_t{256} << 10;
constexpr size_t kMaxPartHead = size_t{16} << 10;
constexpr size_t kMaxTextFields = size_t{64} << 20;

base::Error FormError(std::string_view text) {
  return base::Error::WithCauses(std::string(text), {ErrBadForm});
}

// Param reads one parameter of a header value ("form-data; name=\"x\""), quoted or not.
std::optional<std::string> Param(std::string_view value, std::string_view key) {
  // The text before the first semicolon is passed over, so key is matched against parameters only.
  // It must be lower case, since only the name found is lowered.
  size_t at = 0;
  while (at < value.size()) {
    const size_t semi = value.find(';', at);
    if (semi == std::string_view::npos) return std::nullopt;
    at = semi + 1;
    while (at < value.size() && value[at] == ' ') ++at;
    const size_t eq = value.find('=', at);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = base::Trim(value.substr(at, eq - at));
    std::string out;
    size_t i = eq + 1;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // A backslash makes the next character literal, so the quoted value a\"b gives a"b instead
        // of ending at the inner quote.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
      }
      at = i + 1;
    } else {
      const size_t end = value.find(';', i);
      out = std::string(base::Trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
      at = end == std::string_view::npos ? value.size() : end;
    }
    if (base::AsciiLower(name) == key) return out;
  }
  return std::nullopt;
}

}  // namespace

MultipartReader::MultipartReader(httpserver::Request& r, std::string boundary)
    // The body is read as if a line break came first, so the first delimiter looks like the rest.
    : r_(&r), delim_("\r\n--" + boundary), buf_("\r\n") {}

base::Result<MultipartReader> MultipartReader::New(httpserver::Request& r) {
  const std::string ct = r.Header().Get("Content-Type");
  const std::string_view media = base::Trim(std::string_view(ct).substr(0, ct.find(';')));
  if (base::AsciiLower(media) != "multipart/form-data") {
    return FormError("request Content-Type isn't multipart/form-data");
  }
  auto boundary = Param(ct, "boundary");
  // An empty boundary would make the delimiter a bare line break and two dashes, which ordinary
  // content can contain.
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return FormError("no multipart boundary param in Content-Type");
  }
  return MultipartReader(r, std::move(*boundary));
}

// Used bytes are dropped only once they fill half the buffer, which keeps the moving cheap. Both
// the erase and the resize can shift the bytes, so views and offsets into buf_ taken before a call
// must be computed again after it.
base::Result<bool> MultipartReader::Fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = r_->ReadSome(std::span(buf_.data() + old, kReadChunk));
  if (!n) {
    // Takes back the room just added, or its zero bytes would pass for body.
    buf_.resize(old);
    return FormError("multipart: " + n.error().Message());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

// Gives out only what lies before the delimiter. Without a match the last delim_.size() - 1 bytes
// are held back, as a delimiter may start there: with a delimiter of 5 bytes and 12 buffered, 8
// can go out and 4 wait for Fill.
base::Result<size_t> MultipartReader::Read(std::span<char> out) {
  if (!in_part_ || part_done_ || out.empty()) return size_t{0};
  while (true) {
    const std::string_view avail = std::string_view(buf_).substr(pos_);
    const size_t hit = avail.find(delim_);
    // Bytes that cannot be the start of a delimiter are the part's for sure.
    const size_t safe = hit != std::string_view::npos   ? hit
                        : avail.size() >= delim_.size() ? avail.size() - delim_.size() + 1
                                                        : 0;
    if (safe > 0) {
      const size_t n = std::min(safe, out.size());
      std::copy_n(avail.data(), n, out.data());
      pos_ += n;
      return n;
    }
    if (hit == 0) {
      part_done_ = true;
      return size_t{0};
    }
    auto more = Fill();
    if (!more) return more.error();
    if (!*more) return FormError("multipart: NextPart: EOF");
  }
}

base::Result<std::optional<FormPart>> MultipartReader::Next() {
  if (finished_) return std::optional<FormPart>();
  // Skip the rest of the current part, or the preamble before the first one.
  in_part_ = true;
  // Clearing this does no harm after a part read to its end: pos_ is still on the delimiter, so
  // Read finds it at once.
  part_done_ = false;
  std::vector<char> skip(kReadChunk);
  while (true) {
    auto n = Read(skip);
    if (!n) return n.error();
    if (*n == 0) break;
  }
  pos_ += delim_.size();
  // After the delimiter: "--" ends the body, else optional blanks and a line break.
  while (buf_.size() - pos_ < 2) {
    auto more = Fill();
    if (!more) return more.error();
    if (!*more) return FormError("multipart: NextPart: EOF");
  }
  // What follows the closing delimiter is left unread, and further calls return absent.
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    in_part_ = false;
    return std::optional<FormPart>();
  }
  size_t head_end = std::string::npos;
  while (true) {
    // The search starts right after the delimiter, at its own line break, so a part without header
    // lines is found too and then fails for lack of a disposition.
    head_end = buf_.find("\r\n\r\n", pos_);
    if (head_end != std::string::npos) break;
    if (buf_.size() - pos_ > kMaxPartHead) return FormError("multipart: part header too large");
    auto more = Fill();
    if (!more) return more.error();
    if (!*more) return FormError("multipart: NextPart: EOF");
  }
  std::string_view head = std::string_view(buf_).substr(pos_, head_end - pos_);
  const size_t first = head.find("\r\n");
  // Catches a boundary that merely begins a longer word, such as --abc in --abcd.
  if (base::Trim(head.substr(0, first)) != "") return FormError("multipart: expecting a new Part");
  head = first == std::string_view::npos ? std::string_view() : head.substr(first + 2);
  FormPart part;
  bool disposition = false;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return FormError("multipart: malformed MIME header line");
    if (base::AsciiLower(base::Trim(line.substr(0, colon))) != "content-disposition") continue;
    const std::string_view value = base::Trim(line.substr(colon + 1));
    disposition = true;
    part.Name = Param(value, "name").value_or("");
    if (auto file = Param(value, "filename")) {
      part.IsFile = true;
      part.FileName = std::move(*file);
    }
  }
  if (!disposition) return FormError("multipart: part without Content-Disposition");
  pos_ = head_end + 4;
  in_part_ = true;
  part_done_ = false;
  return std::optional<FormPart>(std::move(part));
}

std::string UploadForm::Value(const httpserver::Request& r, const std::string& name) const {
  if (!r.QueryValues(name).empty()) return r.Query(name);
  const auto it = Values.find(name);
  return it == Values.end() ? std::string() : it->second;
}

// Parts are handled in body order, so the sink runs before a text field placed after the file has
// been read. On failure the form gathered so far is dropped.
base::Result<UploadForm> ReadUploadForm(httpserver::Request& r, const FileSink& sink) {
  auto reader = MultipartReader::New(r);
  if (!reader) return reader.error();
  UploadForm form;
  size_t kept = 0;
  std::vector<char> chunk(kReadChunk);
  while (true) {
    auto part = reader->Next();
    if (!part) return part.error();
    if (!*part) return form;
    if ((*part)->Name == "archive" && (*part)->IsFile) {
      // A repeated file is not read here; the following Next skips its content.
      if (form.HadFile) continue;
      form.HadFile = true;
      form.FileName = (*part)->FileName;
      if (auto taken = sink(**part, *reader); !taken) return taken.error();
      continue;
    }
    if ((*part)->IsFile) continue;
    std::string value;
    while (true) {
      auto n = reader->Read(chunk);
      if (!n) return n.error();
      if (*n == 0) break;
      // Counts the text fields together, repeated names included, and is tested before the bytes
      // are kept.
      kept += *n;
      if (kept > kMaxTextFields) return FormError("multipart: message too large");
      value.append(chunk.data(), *n);
    }
    form.Values.try_emplace((*part)->Name, std::move(value));
  }
}

}  // namespace vestrion::api::archives
