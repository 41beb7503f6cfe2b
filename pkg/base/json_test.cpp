#include <gtest/gtest.h>

#include "pkg/base/json_codec.h"

namespace vestrion::base {
namespace {

struct NullInt {
  int64_t Int64 = 0;
  bool Valid = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("Int64", &NullInt::Int64), Field("Valid", &NullInt::Valid));
  }
};

struct Inner {
  std::string name;
  static constexpr auto JsonFields() { return json::Fields(json::Field("name", &Inner::name)); }
};

struct Rec {
  int64_t id = 0;
  uint32_t uid = 0;
  std::string label;
  bool flag = false;
  std::optional<int64_t> parent;
  std::vector<std::string> tags;
  std::vector<std::string> nil_tags;
  std::map<std::string, int64_t> counts;
  std::vector<uint8_t> blob;
  Time when;
  Time never;
  json::RawJson raw;
  Inner inner;
  NullInt maybe;
  double ratio = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return json::Fields(
        Field("id", &Rec::id), Field("uid", &Rec::uid), Field("label", &Rec::label, kOmitEmpty),
        Field("flag", &Rec::flag, kOmitEmpty), Field("parent_id", &Rec::parent, kOmitEmpty),
        Field("tags", &Rec::tags), Field("nil_tags", &Rec::nil_tags, json::kNullWhenEmpty),
        Field("counts", &Rec::counts, kOmitEmpty), Field("blob", &Rec::blob), Field("when", &Rec::when),
        Field("never", &Rec::never, kOmitEmpty), Field("raw", &Rec::raw, kOmitEmpty),
        Field("inner", &Rec::inner), Field("maybe", &Rec::maybe), Field("ratio", &Rec::ratio, kOmitEmpty));
  }
};

TEST(JsonTest, EncodeOrderOmitEmptyAndZeroTime) {
  Rec r;
  r.id = 5;
  r.uid = 20001;
  const std::string got = *json::Marshal(r);
  EXPECT_EQ(got, R"({"id":5,"uid":20001,"tags":[],"nil_tags":null,"blob":"","when":"0001-01-01T00:00:00Z",)"
                 R"("never":"0001-01-01T00:00:00Z","inner":{"name":""},"maybe":{"Int64":0,"Valid":false}})");
}

TEST(JsonTest, EncodeFullRecord) {
  Rec r;
  r.id = -1;
  r.label = "<a&b>";
  r.flag = true;
  r.parent = 0;  // present optional is written even when its value is zero
  r.tags = {"x"};
  r.counts = {{"b", 2}, {"a", 1}};
  r.blob = {0xfb, 0xff};
  r.when = Time::FromUnix(1714558830, 500'000'000);
  r.raw.text = R"({"k":[1,2]})";
  r.maybe = {7, true};
  r.ratio = 0.25;
  const std::string got = *json::Marshal(r);
  EXPECT_EQ(got, R"({"id":-1,"uid":0,"label":"\u003ca\u0026b\u003e","flag":true,"parent_id":0,"tags":["x"],)"
                 R"("nil_tags":null,"counts":{"a":1,"b":2},"blob":"+/8=","when":"2024-05-01T10:20:30.5Z",)"
                 R"("never":"0001-01-01T00:00:00Z","raw":{"k":[1,2]},"inner":{"name":""},)"
                 R"("maybe":{"Int64":7,"Valid":true},"ratio":0.25})");
  EXPECT_EQ(*json::Marshal(std::string("<&>"), json::Options{.escape_html = false}), R"("<&>")");

  auto back = json::Unmarshal<Rec>(got);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->label, "<a&b>");
  EXPECT_EQ(back->parent, std::optional<int64_t>(0));
  EXPECT_EQ(back->counts.at("b"), 2);
  EXPECT_EQ(back->blob, r.blob);
  EXPECT_EQ(back->when, r.when);
  EXPECT_EQ(back->raw.text, R"({"k":[1,2]})");
  EXPECT_TRUE(back->maybe.Valid);
}

TEST(JsonTest, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"uid":4294967295})", true},
      {R"({"uid":4294967296})", false},  // out of uint32 range
      {R"({"uid":-1})", false},
      {R"({"uid":1.0})", false},  // fraction form is refused for integers
      {R"({"uid":1e3})", false},
      {R"({"uid":"5"})", false},  // another JSON type
      {R"({"id":9223372036854775807})", true},
      {R"({"id":9223372036854775808})", false},
      {R"({"flag":1})", false},
      {R"({"tags":"x"})", false},
      {R"({"blob":"Zg"})", false},  // bytes must be padded base64
      {R"({"when":"2024-05-01T12:20:30+02:00"})", true},
      {R"({"when":"yesterday"})", false},
      {R"({"unknown":{"deep":[1]},"id":1})", true},  // unknown keys ignored
      {R"({"ratio":1})", true},
      {R"([1])", false},
      {R"({"id":1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = json::Unmarshal<Rec>(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << (r ? "" : " -> " + r.error().Message());
  }
  auto bad = json::Unmarshal<Rec>(R"({"inner":{"name":5}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number 5 into field inner.name of type string");
}

TEST(JsonTest, NullEmptyAndAbsentListsReadAlike) {
  for (const char* text : {R"({"tags":null})", R"({"tags":[]})", R"({})"}) {
    Rec r;
    r.tags = {"stale"};
    if (std::string_view(text) == "{}") r.tags.clear();
    ASSERT_TRUE(json::UnmarshalInto(text, r)) << text;
    EXPECT_TRUE(r.tags.empty()) << text;
  }
  Rec r;
  r.parent = 3;
  ASSERT_TRUE(json::UnmarshalInto(R"({"parent_id":null,"id":null})", r));
  EXPECT_FALSE(r.parent.has_value());
}

TEST(JsonTest, KeysMatchIgnoringCaseAsFallback) {
  auto r = json::Unmarshal<Rec>(R"({"ID":3,"Label":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 3);
  EXPECT_EQ(r->label, "x");
}

TEST(JsonTest, StringEscapes) {
  EXPECT_EQ(*json::Marshal(std::string("a\"b\\c\n\t\x01")), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(*json::Marshal(std::string("\xe2\x80\xa8")), R"("\u2028")");
  EXPECT_EQ(*json::Marshal(std::string("bad\xff")), R"("bad\ufffd")");
  EXPECT_EQ(*json::Marshal(std::string("caf\xc3\xa9")), "\"caf\xc3\xa9\"");
}

// Every escaping rule, with and without HTML-safe output; a case runs both through a string
// value and through a record key that needs escaping.
TEST(JsonTest, EscapingEdgeCases) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string html;   // written with escape_html (the default)
    std::string plain;  // written without it
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")", R"("")"},
      {"plain run", "abc XYZ 019 ~", R"("abc XYZ 019 ~")", R"("abc XYZ 019 ~")"},
      {"quote and backslash", "\"\\", R"("\"\\")", R"("\"\\")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x08\x0c\x1f", 4), R"("\u0000\u0008\u000c\u001f")",
       R"("\u0000\u0008\u000c\u001f")"},
      {"delete is kept", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"html", "a<b>c&d", R"("a\u003cb\u003ec\u0026d")", R"("a<b>c&d")"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9z", R"("x\u2028y\u2029z")",
       R"("x\u2028y\u2029z")"},
      {"valid 2, 3 and 4 bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"stray continuation", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"overlong 3 bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"cut short at the end", "ok\xe2\x82", R"("ok\ufffd\ufffd")", R"("ok\ufffd\ufffd")"},
      {"lead byte before ASCII", "\xc3(", R"("\ufffd(")", R"("\ufffd(")"},
      {"invalid lead bytes", "\xf5\xff", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*json::Marshal(c.in), c.html) << c.name;
    EXPECT_EQ(*json::Marshal(c.in, json::Options{.escape_html = false}), c.plain) << c.name;
    std::map<std::string, int64_t> keyed{{c.in, 1}};
    EXPECT_EQ(*json::Marshal(keyed), "{" + c.html + ":1}") << c.name;
  }
}

// Keys that need escaping are escaped as values are; the others are written as declared.
struct OddKeys {
  int64_t a = 1;
  int64_t b = 2;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("<a>", &OddKeys::a), json::Field("b", &OddKeys::b));
  }
};

TEST(JsonTest, RecordKeysThatNeedEscaping) {
  EXPECT_EQ(*json::Marshal(OddKeys{}), R"({"\u003ca\u003e":1,"b":2})");
  EXPECT_EQ(*json::Marshal(OddKeys{}, json::Options{.escape_html = false}), R"({"<a>":1,"b":2})");
}

TEST(JsonTest, IndentAndFloats) {
  EXPECT_EQ(json::Indent(R"({"a":[1,2],"b":{},"c":"x:y,z"})"),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": \"x:y,z\"\n}");
  EXPECT_FALSE(json::Marshal(std::nan("")));
  EXPECT_EQ(*json::Marshal(std::vector<double>{1, 0.5, 1e21}), "[1,0.5,1e+21]");
}

TEST(JsonTest, MapsSortKeysIncludingIntegerKeys) {
  std::map<int64_t, std::string> m{{10, "ten"}, {9, "nine"}};
  EXPECT_EQ(*json::Marshal(m), R"({"10":"ten","9":"nine"})");
  auto back = json::Unmarshal<std::map<int64_t, std::string>>(R"({"10":"ten","9":"nine"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(9), "nine");
}

}  // namespace
}  // namespace vestrion::base
