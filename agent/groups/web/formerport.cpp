/*
 * Swaps one listen address for another in Apache's and nginx's configuration files, in two stages
 * so that the change can be undone. ApacheMoves and NginxMoves only read: each candidate file goes
 * through AddMove, which runs the line rewriter and keeps the old and new text when they differ.
 * WriteMoves then writes one side of those pairs, so the same list serves to apply the move and to
 * put it back. Nothing is shared between calls but that list, which the caller has to keep until
 * no put back can be needed.
 */
#include "agent/groups/web/formerport.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::web {
namespace {

constexpr std::string_view kManagedHead = "# Managed by vestrion-agent.";

// LineForm is a line that names an address between prefix and suffix.
struct LineForm {
  std::string_view Prefix;
  std::string_view Suffix;
};

constexpr std::array<LineForm, 2> kApacheForms = {{{"Listen ", ""}, {"<VirtualHost ", ">"}}};
// The indentation is part of the match, so these prefixes must equal, space for space, what the
// vhost renderer writes.
constexpr std::array<LineForm, 2> kNginxForms = {{{"    server ", ";"}, {"        proxy_pass http://", ";"}}};

// MoveLines rewrites whole lines only: an address inside a tenant's names or paths, or in a
// comment, is not Apache's.
template <size_t N>
std::string MoveLines(std::string_view text, const std::array<LineForm, N>& forms, std::string_view from,
                      std::string_view to) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    const auto form = std::ranges::find_if(forms, [&](const LineForm& f) {
      return line.size() == f.Prefix.size() + from.size() + f.Suffix.size() && line.starts_with(f.Prefix) &&
             line.ends_with(f.Suffix) && line.substr(f.Prefix.size(), from.size()) == from;
    });
    if (form == forms.end()) {
      out += line;
    } else {
      out += form->Prefix;
      out += to;
      out += form->Suffix;
    }
    // A last line without a line feed ends here and gets none added; otherwise an untouched file
    // would differ from its text and be listed as a move.
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

// AddMove adds path's move when the file can be read, is the agent's (when managed) and changes.
template <typename Move>
void AddMove(std::vector<FileMove>& moves, const std::string& path, bool managed, Move move) {
  auto text = base::ReadFile(path);
  if (!text || (managed && !text->starts_with(kManagedHead))) return;
  std::string after = move(*text);
  if (after != *text) moves.push_back({.Path = path, .Before = std::move(*text), .After = std::move(after)});
}

// ConfFiles gives the ".conf" files of dir, sorted; none when it cannot be read.
std::vector<std::string> ConfFiles(const std::string& dir) {
  std::vector<std::string> files;
  if (dir.empty()) return files;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing; the loop just ends.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".conf" && it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting gives the moves, and so the writes, a repeatable
  // order.
  std::ranges::sort(files);
  return files;
}

}  // namespace

bool ListensOn(std::string_view ports, std::string_view addr) {
  const std::string listen = "Listen " + std::string(addr);
  while (!ports.empty()) {
    const size_t nl = ports.find('\n');
    // The whole line has to be equal, so a comment, an indented line or a longer port does not
    // count.
    if (ports.substr(0, nl) == listen) return true;
    if (nl == std::string_view::npos) break;
    ports.remove_prefix(nl + 1);
  }
  return false;
}

std::string MoveApacheLines(std::string_view text, std::string_view from, std::string_view to) {
  return MoveLines(text, kApacheForms, from, to);
}

std::string MoveNginxLines(std::string_view text, std::string_view from, std::string_view to) {
  return MoveLines(text, kNginxForms, from, to);
}

std::vector<FileMove> ApacheMoves(const std::string& ports_file, const std::string& host_conf_file,
                                  const std::string& sites_dir, std::string_view from, std::string_view to) {
  std::vector<FileMove> moves;
  const auto move = [&](std::string_view text) { return MoveApacheLines(text, from, to); };
  if (!ports_file.empty()) AddMove(moves, ports_file, false, move);
  if (!host_conf_file.empty()) AddMove(moves, host_conf_file, false, move);
  for (const std::string& path : ConfFiles(sites_dir)) AddMove(moves, path, true, move);
  return moves;
}

std::vector<FileMove> NginxMoves(const std::string& sites_dir, std::string_view from, std::string_view to) {
  std::vector<FileMove> moves;
  const auto move = [&](std::string_view text) { return MoveNginxLines(text, from, to); };
  for (const std::string& path : ConfFiles(sites_dir)) AddMove(moves, path, true, move);
  return moves;
}

base::Error WriteMoves(const std::vector<FileMove>& moves, bool after) {
  base::Error first;
  for (const FileMove& move : moves) {
    struct stat st {};
    // The mask drops the file type bits, so 0100640 gives 0640; a file that cannot be examined
    // gets 0644.
    const mode_t mode = ::stat(move.Path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    auto wrote = base::WriteFileAtomic(move.Path, after ? move.After : move.Before, {.Mode = mode});
    if (!wrote && !first) first = wrote.error();
  }
  return first;
}

}  // namespace vestrion::agent::web
