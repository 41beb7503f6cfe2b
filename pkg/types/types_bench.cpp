// JSON encode and decode of 10,000 Account records, the size of a large account listing.
// The encoder runs beside two references on the same records: the writer as it was before
// (byte-at-a-time escaping, keys escaped per record, times built from temporaries) and
// Boost.JSON's serializer on the same list already built as a document.
// The allocator is set up as the panel sets it up. Run the Release build:
// bench/vestrion_types_bench.
#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/alloc.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/types/types.h"

namespace vestrion::types {
namespace {

constexpr size_t kAccounts = 10000;

// Builds the same list on every call, since each field depends only on the index.
// BM_MarshalAccountsBoostSerializer counts on that: its document comes from one call and the text
// it is compared with from another.
std::vector<Account> MakeAccounts() {
  std::vector<Account> out(kAccounts);
  for (size_t i = 0; i < out.size(); ++i) {
    Account& a = out[i];
    a.ID = static_cast<int64_t>(i) + 1;
    a.Username = "user" + std::to_string(i);
    a.UID = 20000 + static_cast<uint32_t>(i);
    a.Role = i % 50 == 0 ? kRoleReseller : kRoleUser;
    a.PackageID = static_cast<int64_t>(i % 7) + 1;
    a.Email = a.Username + "@example.com";
    a.State = kAccountStateActive;
    a.Suspended = i % 97 == 0;
    // Records 0, 3, 6 and so on get a parent, so the list mixes records with and without the
    // optional parent_id key.
    if (i % 3 == 0) a.ParentID = 1;
    // Nine non-zero fraction digits here and no fraction on UpdatedAt make each record exercise
    // both forms of a formatted time.
    a.CreatedAt = base::Time::FromUnix(1700000000 + static_cast<int64_t>(i), 123456789);
    a.UpdatedAt = base::Time::FromUnix(1710000000 + static_cast<int64_t>(i));
  }
  return out;
}

// --- References ---------------------------------------------------------------------------
//
// The writer as it was before it escaped in runs, wrote keys pre-escaped and formatted times
// in place: every byte looked at on its own, every key escaped again for every record, every
// time built from temporary strings. Its bytes must equal the codec's.
namespace reference {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte sets the length and the first payload bits. Stray continuation bytes, 0xC0,
    // 0xC1 and anything from 0xF5 up match no range, leave len at 0 and count as malformed below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test has to precede the loop, which reads s[i + k]; a sequence cut off by the end
    // of s fails here without a read past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      // Refuses sequences with the right bit pattern but a forbidden value: overlong forms,
      // surrogates and anything past U+10FFFF. The bytes F4 90 80 80 add up to 0x110000 and fail
      // the last test.
      ok = !((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
             (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)));
    }
    if (!ok) {
      out += "\\ufffd";
      // Moves on by one byte, not by len, so a valid character right after a bad lead byte is
      // kept. E2 82 at the end of s therefore gives two replacements.
      ++i;
    } else {
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
    }
  }
  out += '"';
}

// Fills with leading zeros up to width and never cuts: 5 at width 2 gives 05, while 12345 at width
// 4 stays whole.
std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// The civil date of a Unix time, as the time library computes it.
std::string FormatTime(base::Time t) {
  // Rounds down instead of toward zero, so times before 1970 land on the right day. For -1 the day
  // is -1 and rem is 86399, the last second of that day.
  const int64_t days = (t.Unix() >= 0 ? t.Unix() : t.Unix() - 86399) / 86400;
  const int64_t rem = t.Unix() - days * 86400;
  // From here to y the year starts in March, which puts the leap day last. Day 0 gives z 719468,
  // era 4, doe 135080, yoe 369, doy 306 and mp 10, hence d 1, m 1 and y 1970.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  std::string s = Pad(y, 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2) + "T" + Pad(rem / 3600, 2) + ":" +
                  Pad(rem % 3600 / 60, 2) + ":" + Pad(rem % 60, 2);
  if (t.Nanosecond() != 0) {
    // Padding to nine digits comes before trimming, or leading zeros would be lost: 500000000 ends
    // as .5 and 5000000 as .005.
    std::string frac = Pad(t.Nanosecond(), 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  s += 'Z';
  return s;
}

// Streams JSON into the caller's string, which must outlive the writer. Sep runs ahead of every
// value and key and places the commas, so callers only have to pair each Begin with its End and
// follow each key with one value.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Int(int64_t v) { Sep(), out_ += std::to_string(v); }
  void Bool(bool v) { Sep(), out_ += v ? "true" : "false"; }
  void String(std::string_view v) { Sep(), AppendEscaped(out_, v); }
  void Key(std::string_view k) {
    Sep();
    AppendEscaped(out_, k);
    out_ += ':';
    after_key_ = true;
  }
  // Sep comes before the push because the comma belongs to the enclosing container, not to the one
  // being opened.
  void BeginObject() { Sep(), out_ += '{', first_.push_back(true); }
  void EndObject() { out_ += '}', first_.pop_back(); }
  void BeginArray() { Sep(), out_ += '[', first_.push_back(true); }
  void EndArray() { out_ += ']', first_.pop_back(); }

 private:
  // A value straight after its key gets no comma, as Key has already dealt with it. Otherwise the
  // innermost container decides, and at top level nothing is written.
  void Sep() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  std::string& out_;
  // One entry per open container, true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Keys, their order and the omission of parent_id must match the codec exactly, because
// RunReference compares the whole text.
std::string Marshal(const std::vector<Account>& accounts) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  for (const Account& a : accounts) {
    w.BeginObject();
    w.Key("id"), w.Int(a.ID);
    w.Key("username"), w.String(a.Username);
    w.Key("uid"), w.Int(a.UID);
    w.Key("role"), w.String(a.Role.str());
    w.Key("package_id"), w.Int(a.PackageID);
    w.Key("email"), w.String(a.Email);
    w.Key("state"), w.String(a.State.str());
    w.Key("suspended"), w.Bool(a.Suspended);
    // The comma operator keeps key and value in one statement, so the condition covers both.
    if (a.ParentID) w.Key("parent_id"), w.Int(*a.ParentID);
    w.Key("created_at"), w.String(FormatTime(a.CreatedAt));
    w.Key("updated_at"), w.String(FormatTime(a.UpdatedAt));
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// The same list as a parsed document, for Boost.JSON's own serializer. It knows no HTML-safe
// escaping, which these records do not need.
boost::json::value Document(const std::vector<Account>& accounts) {
  boost::json::array arr;
  for (const Account& a : accounts) {
    boost::json::object o;
    // Boost.JSON objects keep insertion order, so these assignments fix the key order of the
    // serialized text.
    o["id"] = a.ID;
    o["username"] = a.Username;
    o["uid"] = a.UID;
    o["role"] = a.Role.str();
    o["package_id"] = a.PackageID;
    o["email"] = a.Email;
    o["state"] = a.State.str();
    o["suspended"] = a.Suspended;
    if (a.ParentID) o["parent_id"] = *a.ParentID;
    o["created_at"] = FormatTime(a.CreatedAt);
    o["updated_at"] = FormatTime(a.UpdatedAt);
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace reference

void BM_MarshalAccounts(benchmark::State& state) {
  const std::vector<Account> accounts = MakeAccounts();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = base::json::Marshal(accounts);
    if (!text) {
      state.SkipWithError(text.error().Message().c_str());
      // The library requires leaving the loop after SkipWithError.
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalAccounts)->Unit(benchmark::kMillisecond);

// RunReference times encode and fails the run when its bytes differ from the codec's.
template <typename Encode>
void RunReference(benchmark::State& state, Encode encode) {
  const std::vector<Account> accounts = MakeAccounts();
  const std::string want = *base::json::Marshal(accounts);
  // Compared once outside the timed loop, so the check does not count toward the measured time.
  if (encode(accounts) != want) {
    state.SkipWithError("reference bytes differ from the codec's");
    return;
  }
  for (auto _ : state) {
    std::string text = encode(accounts);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want.size()));
}

void BM_MarshalAccountsPreviousWriter(benchmark::State& state) {
  RunReference(state, [](const std::vector<Account>& accounts) { return reference::Marshal(accounts); });
}
BENCHMARK(BM_MarshalAccountsPreviousWriter)->Unit(benchmark::kMillisecond);

void BM_MarshalAccountsBoostSerializer(benchmark::State& state) {
  // The document is built before timing starts, so only serialization is measured; the lambda
  // ignores the list it is handed.
  const boost::json::value doc = reference::Document(MakeAccounts());
  RunReference(state, [&](const std::vector<Account>&) { return boost::json::serialize(doc); });
}
BENCHMARK(BM_MarshalAccountsBoostSerializer)->Unit(benchmark::kMillisecond);

void BM_UnmarshalAccounts(benchmark::State& state) {
  const std::string text = *base::json::Marshal(MakeAccounts());
  for (auto _ : state) {
    auto back = base::json::Unmarshal<std::vector<Account>>(text);
    // Checking the count catches a decode that succeeds but yields the wrong number of records.
    if (!back || back->size() != kAccounts) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnmarshalAccounts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrion::types

int main(int argc, char** argv) {
  // Runs before any benchmark allocates, so all of them are measured under the same settings.
  vestrion::base::TuneAllocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
