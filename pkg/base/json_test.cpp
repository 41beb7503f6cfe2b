/*
 * Checks the JSON codec through its public calls: records declared here are marshalled and
 * compared with exact text, and texts are read back into them or must be refused. Rec is the
 * shared subject, with fields of many kinds and flags, so its field order and flags are part of
 * the expected strings. Other tests take single rules in turn, such as escaping, number round
 * trips, key order and appending. The last one reuses a single Document over several texts and
 * holds it against a fresh json::Parse.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "pkg/base/json_codec.h"

namespace vestrion::base {
namespace {

// Has no flags on its fields, so it is written as a full object even when Valid is false.
struct NullInt {
  int64_t Int64 = 0;
  bool Valid = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("Int64", &NullInt::Int64), Field("Valid", &NullInt::Valid));
  }
};

// Nested in Rec to give error texts a path of two steps, inner.name.
struct Inner {
  std::string Name;
  static constexpr auto JsonFields() { return json::Fields(json::Field("name", &Inner::Name)); }
};

struct Rec {
  int64_t ID = 0;
  uint32_t UID = 0;
  std::string Label;
  bool Flag = false;
  // An optional tells an absent parent from parent 0, which a plain integer under kOmitEmpty could
  // not.
  std::optional<int64_t> Parent;
  std::vector<std::string> Tags;
  // The same type as Tags, differing only in its flag, so one encode shows both forms of an empty
  // list: [] and null.
  std::vector<std::string> NilTags;
  std::map<std::string, int64_t> Counts;
  std::vector<uint8_t> Blob;
  Time When;
  // Marked kOmitEmpty but left at the zero time: times don't count as empty, so it must still
  // appear in the output.
  Time Never;
  json::RawJson Raw;
  Inner Nested;
  NullInt Maybe;
  double Ratio = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    // A field added or moved here changes the full strings expected by the two encode tests.
    return json::Fields(
        Field("id", &Rec::ID), Field("uid", &Rec::UID), Field("label", &Rec::Label, kOmitEmpty),
        Field("flag", &Rec::Flag, kOmitEmpty), Field("parent_id", &Rec::Parent, kOmitEmpty),
        Field("tags", &Rec::Tags), Field("nil_tags", &Rec::NilTags, json::kNullWhenEmpty),
        Field("counts", &Rec::Counts, kOmitEmpty), Field("blob", &Rec::Blob), Field("when", &Rec::When),
        Field("never", &Rec::Never, kOmitEmpty), Field("raw", &Rec::Raw, kOmitEmpty),
        Field("inner", &Rec::Nested), Field("maybe", &Rec::Maybe), Field("ratio", &Rec::Ratio, kOmitEmpty));
  }
};

TEST(JsonTest, EncodeOrderOmitEmptyAndZeroTime) {
  Rec r;
  r.ID = 5;
  r.UID = 20001;
  const std::string got = *json::Marshal(r);
  // Label, flag, parent_id, counts, raw and ratio are missing because they are empty and marked
  // kOmitEmpty; uid would be written even as 0, as it has no flag.
  EXPECT_EQ(got, R"({"id":5,"uid":20001,"tags":[],"nil_tags":null,"blob":"","when":"0001-01-01T00:00:00Z",)"
                 R"("never":"0001-01-01T00:00:00Z","inner":{"name":""},"maybe":{"Int64":0,"Valid":false}})");
}

TEST(JsonTest, EncodeFullRecord) {
  Rec r;
  r.ID = -1;
  r.Label = "<a&b>";
  r.Flag = true;
  r.Parent = 0;  // present optional is written even when its value is zero
  r.Tags = {"x"};
  r.Counts = {{"b", 2}, {"a", 1}};
  // Gives the 6-bit groups 62, 63 and 60, so the text "+/8=" covers both non-alphanumeric symbols
  // of standard base64 and the padding.
  r.Blob = {0xfb, 0xff};
  // Half a second is written as .5, without trailing zeros.
  r.When = Time::FromUnix(1714558830, 500'000'000);
  r.Raw.Text = R"({"k":[1,2]})";
  r.Maybe = {7, true};
  r.Ratio = 0.25;
  const std::string got = *json::Marshal(r);
  EXPECT_EQ(got, R"({"id":-1,"uid":0,"label":"\u003ca\u0026b\u003e","flag":true,"parent_id":0,"tags":["x"],)"
                 R"("nil_tags":null,"counts":{"a":1,"b":2},"blob":"+/8=","when":"2024-05-01T10:20:30.5Z",)"
                 R"("never":"0001-01-01T00:00:00Z","raw":{"k":[1,2]},"inner":{"name":""},)"
                 R"("maybe":{"Int64":7,"Valid":true},"ratio":0.25})");
  // The same characters that were escaped in the label above stay as they are once EscapeHTML is
  // off.
  EXPECT_EQ(*json::Marshal(std::string("<&>"), json::Options{.EscapeHTML = false}), R"("<&>")");

  auto back = json::Unmarshal<Rec>(got);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Label, "<a&b>");
  // Zero must come back as a present value, not as an absent one.
  EXPECT_EQ(back->Parent, std::optional<int64_t>(0));
  EXPECT_EQ(back->Counts.at("b"), 2);
  EXPECT_EQ(back->Blob, r.Blob);
  EXPECT_EQ(back->When, r.When);
  EXPECT_EQ(back->Raw.Text, R"({"k":[1,2]})");
  EXPECT_TRUE(back->Maybe.Valid);
}

TEST(JsonTest, StrictDecoding) {
  struct Case {
    const char* Text;
    bool Ok;
  };
  // The limits are tried on both sides: 4294967295 is the largest uint32 and 9223372036854775807
  // the largest int64, and one more must fail.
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
    auto r = json::Unmarshal<Rec>(c.Text);
    EXPECT_EQ(static_cast<bool>(r), c.Ok) << c.Text << (r ? "" : " -> " + r.error().Message());
  }
  auto bad = json::Unmarshal<Rec>(R"({"inner":{"name":5}})");
  ASSERT_FALSE(bad);
  // Pins the whole message, so the dotted path and the offending value are part of what is tested.
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number 5 into field inner.name of type string");
}

TEST(JsonTest, NullEmptyAndAbsentListsReadAlike) {
  for (const char* text : {R"({"tags":null})", R"({"tags":[]})", R"({})"}) {
    Rec r;
    // The stale entry proves that null and [] really replace the list, and don't merely leave it
    // alone.
    r.Tags = {"stale"};
    // An absent key leaves the field untouched, so for {} the stale entry has to be removed by
    // hand.
    if (std::string_view(text) == "{}") r.Tags.clear();
    ASSERT_TRUE(json::UnmarshalInto(text, r)) << text;
    EXPECT_TRUE(r.Tags.empty()) << text;
  }
  Rec r;
  r.Parent = 3;
  // Null resets the optional, while for the plain integer id it is merely accepted.
  ASSERT_TRUE(json::UnmarshalInto(R"({"parent_id":null,"id":null})", r));
  EXPECT_FALSE(r.Parent.has_value());
}

TEST(JsonTest, KeysMatchIgnoringCaseAsFallback) {
  // Neither key matches its declared lower-case form, so both go through the folded look-up.
  auto r = json::Unmarshal<Rec>(R"({"ID":3,"Label":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, 3);
  EXPECT_EQ(r->Label, "x");
}

TEST(JsonTest, StringEscapes) {
  EXPECT_EQ(*json::Marshal(std::string("a\"b\\c\n\t\x01")), R"("a\"b\\c\n\t\u0001")");
  // These three bytes are U+2028, valid UTF-8 that is escaped all the same; the two-byte letter in
  // the last check is kept.
  EXPECT_EQ(*json::Marshal(std::string("\xe2\x80\xa8")), R"("\u2028")");
  EXPECT_EQ(*json::Marshal(std::string("bad\xff")), R"("bad\ufffd")");
  EXPECT_EQ(*json::Marshal(std::string("caf\xc3\xa9")), "\"caf\xc3\xa9\"");
}

// Every escaping rule, with and without HTML-safe output; a case runs both through a string
// value and through a record key that needs escaping.
TEST(JsonTest, EscapingEdgeCases) {
  struct Case {
    std::string_view Name;
    // A std::string, because one case contains a zero byte and passes its length of 4 explicitly.
    std::string In;
    std::string HTML;   // written with escape_html (the default)
    std::string Plain;  // written without it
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
    EXPECT_EQ(*json::Marshal(c.In), c.HTML) << c.Name;
    EXPECT_EQ(*json::Marshal(c.In, json::Options{.EscapeHTML = false}), c.Plain) << c.Name;
    // A map key is written through Writer::Key, so it has to come out with the same escapes as the
    // string value.
    std::map<std::string, int64_t> keyed{{c.In, 1}};
    EXPECT_EQ(*json::Marshal(keyed), "{" + c.HTML + ":1}") << c.Name;
  }
}

// Keys that need escaping are escaped as values are; the others are written as declared.
struct OddKeys {
  int64_t A = 1;
  int64_t B = 2;
  static constexpr auto JsonFields() {
    // The first key needs escaping, so the record is not plain and "b" takes the slower Key path
    // too.
    return json::Fields(json::Field("<a>", &OddKeys::A), json::Field("b", &OddKeys::B));
  }
};

TEST(JsonTest, RecordKeysThatNeedEscaping) {
  EXPECT_EQ(*json::Marshal(OddKeys{}), R"({"\u003ca\u003e":1,"b":2})");
  EXPECT_EQ(*json::Marshal(OddKeys{}, json::Options{.EscapeHTML = false}), R"({"<a>":1,"b":2})");
}

TEST(JsonTest, IndentAndFloats) {
  // Empty containers stay on one line, and the colon and comma inside the string must not be taken
  // for structure.
  EXPECT_EQ(json::Indent(R"({"a":[1,2],"b":{},"c":"x:y,z"})"),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": \"x:y,z\"\n}");
  // NaN has no JSON form, so the result must be an error.
  EXPECT_FALSE(json::Marshal(std::nan("")));
  // A whole double is written without a fraction, and 1e21 in exponent form.
  EXPECT_EQ(*json::Marshal(std::vector<double>{1, 0.5, 1e21}), "[1,0.5,1e+21]");
}

// A number read is the double its text names, so one read and written again stays as it was;
// the raw JSON of a record passes through unchanged.
TEST(JsonTest, NumbersReadExactlyAndPassThroughUnchanged) {
  for (const std::string text :
       {"331e88", "3.3099999999999997e90", "0.30000000000000004", "1.7976931348623157e308", "5e-324",
        "-2.2250738585072014e-308", "9007199254740993.5", "1e23"}) {
    SCOPED_TRACE(text);
    double want = 0;
    // std::from_chars supplies the reference: it yields the double nearest to the text, which the
    // parser has to match exactly.
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), want).ec, std::errc());
    auto v = json::Parse(text);
    ASSERT_TRUE(v);
    // 331e88 has no decimal point, yet its exponent makes it a double and not an integer.
    ASSERT_TRUE(v->is_double());
    EXPECT_EQ(v->get_double(), want);
    json::Document doc;
    // Repeats the check through Document, with the number as an array element.
    ASSERT_TRUE(doc.Parse("[" + text + "]"));
    EXPECT_EQ(doc.Value().as_array()[0].get_double(), want);
    auto rec = json::Unmarshal<Rec>(R"({"raw":{"n":)" + text + "}}");
    ASSERT_TRUE(rec);
    // The first read may respell the number, so the second pass is compared with the first and not
    // with the source text.
    auto again = json::Unmarshal<Rec>(*json::Marshal(*rec));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Raw.Text, rec->Raw.Text);
  }
}

TEST(JsonTest, MapsSortKeysIncludingIntegerKeys) {
  std::map<int64_t, std::string> m{{10, "ten"}, {9, "nine"}};
  // Integer keys are sorted as text: "10" comes before "9" because '1' is less than '9'.
  EXPECT_EQ(*json::Marshal(m), R"({"10":"ten","9":"nine"})");
  auto back = json::Unmarshal<std::map<int64_t, std::string>>(R"({"10":"ten","9":"nine"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(9), "nine");
}

TEST(JsonTest, MarshalAppendKeepsWhatCameBeforeAndLeavesNoHalfValue) {
  std::string out = "[";
  ASSERT_TRUE(json::MarshalAppend(out, Inner{.Name = "a<b"}));
  EXPECT_EQ(out, R"([{"name":"a\u003cb"})");
  // The failing element comes second, so "[1," could already be in the output when the error is
  // found; all of it must be cut off again.
  EXPECT_FALSE(json::MarshalAppend(out, std::vector<double>{1, std::nan("")}));
  EXPECT_EQ(out, R"([{"name":"a\u003cb"})");
}

// A document parses one text after another in the memory of the first: each value must come
// out whole, whether the text before it was longer or shorter, and also when its values need
// more memory than the document keeps.
TEST(JsonTest, DocumentReusedAcrossParses) {
  std::string many = "[";
  // Adds 100000 digits, each followed by a comma; the closing 7 makes 100001 elements and avoids a
  // trailing comma.
  for (int i = 0; i < 100000; ++i) many += std::to_string(i % 10) + ",";
  many += "7]";
  // Sizes go from 3 MiB down to a few bytes, up again to many small values, then 1 MiB, so each
  // parse follows one of a very different size.
  const std::vector<std::string> texts = {
      R"({"blob":")" + std::string(3 << 20, 'A') + R"(","name":"big"})",
      R"({"name":"small"})",
      many,
      R"({"blob":")" + std::string(1 << 20, 'B') + R"(","tags":["x"]})",
  };
  json::Document doc;
  for (const auto& text : texts) {
    // Only the first 12 characters are traced, as some texts are megabytes long.
    SCOPED_TRACE(text.substr(0, 12));
    ASSERT_TRUE(doc.Parse(text));
    // A fresh parse is the reference: reusing memory must not change the value.
    const auto want = json::Parse(text);
    ASSERT_TRUE(want);
    EXPECT_TRUE(doc.Value() == *want);
  }
  struct Case {
    std::string Text;
    std::string Err;
  };
  // An empty Err means that only agreement with json::Parse is checked, not the wording.
  const std::vector<Case> failures = {
      {"", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"{x}", ""},
  };
  for (const auto& c : failures) {
    auto r = doc.Parse(c.Text);
    ASSERT_FALSE(r) << c.Text;
    EXPECT_EQ(r.error().Message(), json::Parse(c.Text).error().Message());
    if (!c.Err.empty()) {
      EXPECT_EQ(r.error().Message(), c.Err);
    }
    // After a failure the document must hold null, not the value of the parse before it.
    EXPECT_TRUE(doc.Value().is_null());
  }
  // The same document has to work again after three failed parses.
  ASSERT_TRUE(doc.Parse(texts[1]));
  Inner back;
  ASSERT_TRUE(json::FromValue(doc.Value(), back));
  EXPECT_EQ(back.Name, "small");
}

}  // namespace
}  // namespace vestrion::base
