#include "pkg/tsgen/tsgen.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "pkg/base/json_codec.h"

namespace vestrion::tsgen {
namespace {

using base::json::Field;
using base::json::kNullWhenEmpty;
using base::json::kOmitEmpty;

using Color = base::StringEnum<struct ColorTag>;
const Color kColorRed{"red"};
const Color kColorGreen{"green"};
const Color kColorOdd{"it's"};

struct Scalars {
  int64_t I = 0;
  uint32_t U = 0;
  double D = 0;
  bool B = false;
  std::string S;
  base::Time T;
  std::vector<uint8_t> Bytes;
  Color C;
  base::json::RawJson Raw;

  static constexpr auto JsonFields() {
    return base::json::Fields(Field("i", &Scalars::I), Field("u", &Scalars::U), Field("d", &Scalars::D),
                              Field("b", &Scalars::B), Field("s", &Scalars::S), Field("t", &Scalars::T),
                              Field("bytes", &Scalars::Bytes), Field("c", &Scalars::C),
                              Field("raw", &Scalars::Raw));
  }
};

struct Leaf {
  std::string Name;
  static constexpr auto JsonFields() { return base::json::Fields(Field("Name", &Leaf::Name)); }
};

// Emptiness and nulls: one member per rule of the encoder.
struct Shapes {
  std::optional<int64_t> Opt;
  std::optional<int64_t> OptOmit;
  std::vector<int64_t> List;
  std::vector<int64_t> ListNull;
  std::vector<int64_t> ListOmitNull;
  std::optional<std::vector<int64_t>> OptListOmitNull;
  std::map<std::string, int64_t> Map;
  std::map<int64_t, Leaf> MapNull;
  std::vector<std::optional<int64_t>> ListOfOpt;
  std::vector<std::vector<Color>> Nested;
  bool BoolOmit = false;
  std::string StrOmit;
  std::vector<uint8_t> BytesOmit;
  std::vector<uint8_t> BytesNull;
  base::Time TimeOmit;
  Leaf LeafOmit;
  std::optional<Leaf> OptLeaf;
  base::json::RawJson RawOmit;

  static constexpr auto JsonFields() {
    using S = Shapes;
    return base::json::Fields(
        Field("opt", &S::Opt), Field("opt_omit", &S::OptOmit, kOmitEmpty), Field("list", &S::List),
        Field("list_null", &S::ListNull, kNullWhenEmpty),
        Field("list_omit_null", &S::ListOmitNull, kOmitEmpty | kNullWhenEmpty),
        Field("opt_list_omit_null", &S::OptListOmitNull, kOmitEmpty | kNullWhenEmpty), Field("map", &S::Map),
        Field("map_null", &S::MapNull, kNullWhenEmpty), Field("list_of_opt", &S::ListOfOpt),
        Field("nested", &S::Nested), Field("bool_omit", &S::BoolOmit, kOmitEmpty),
        Field("str_omit", &S::StrOmit, kOmitEmpty), Field("bytes_omit", &S::BytesOmit, kOmitEmpty),
        Field("bytes_null", &S::BytesNull, kNullWhenEmpty), Field("time_omit", &S::TimeOmit, kOmitEmpty),
        Field("leaf_omit", &S::LeafOmit, kOmitEmpty), Field("opt_leaf", &S::OptLeaf),
        Field("raw_omit", &S::RawOmit, kOmitEmpty));
  }
};

struct OddKeys {
  int64_t A = 0;
  int64_t B = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("content-type", &OddKeys::A), Field("$ok_1", &OddKeys::B));
  }
};

struct Empty {
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct Outer {
  Leaf Inner;
  std::vector<Leaf> Many;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("inner", &Outer::Inner), Field("many", &Outer::Many));
  }
};

constexpr std::string_view kHeader =
    "// Generated from the panel's C++ records by vestrion-tsgen; do not edit.\n";

struct RenderCase {
  std::string Name;
  std::function<void(Module&)> List;
  std::string Want;  // after the header line
};

TEST(TsgenTest, RendersWhatTheEncoderWrites) {
  const std::vector<RenderCase> cases = {
      {"scalars, enumeration not listed", [](Module& m) { m.Interface<Scalars>("Scalars"); },
       "\nexport interface Scalars {\n  i: number;\n  u: number;\n  d: number;\n  b: boolean;\n  s: string;\n"
       "  t: string;\n  bytes: string;\n  c: string;\n  raw: unknown;\n}\n"},
      {"listed enumeration becomes a union",
       [](Module& m) {
         m.Union<ColorTag>("Color", {kColorRed, kColorGreen, kColorOdd}).Interface<Scalars>("S");
       },
       "\nexport type Color = 'red' | 'green' | 'it\\'s';\n"
       "\nexport interface S {\n  i: number;\n  u: number;\n  d: number;\n  b: boolean;\n  s: string;\n"
       "  t: string;\n  bytes: string;\n  c: Color;\n  raw: unknown;\n}\n"},
      {"emptiness and nulls", [](Module& m) { m.Interface<Leaf>("Leaf").Interface<Shapes>("Shapes"); },
       "\nexport interface Leaf {\n  Name: string;\n}\n"
       "\nexport interface Shapes {\n"
       "  opt: number | null;\n"
       "  opt_omit?: number;\n"
       "  list: number[];\n"
       "  list_null: number[] | null;\n"
       "  list_omit_null?: number[];\n"
       "  opt_list_omit_null?: number[] | null;\n"
       "  map: Record<string, number>;\n"
       "  map_null: Record<string, Leaf> | null;\n"
       "  list_of_opt: (number | null)[];\n"
       "  nested: string[][];\n"
       "  bool_omit?: boolean;\n"
       "  str_omit?: string;\n"
       "  bytes_omit?: string;\n"
       "  bytes_null: string;\n"
       "  time_omit: string;\n"
       "  leaf_omit: Leaf;\n"
       "  opt_leaf: Leaf | null;\n"
       "  raw_omit?: unknown;\n"
       "}\n"},
      {"keys that are not names are quoted", [](Module& m) { m.Interface<OddKeys>("OddKeys"); },
       "\nexport interface OddKeys {\n  'content-type': number;\n  $ok_1: number;\n}\n"},
      {"record without fields", [](Module& m) { m.Interface<Empty>("Empty"); },
       "\nexport type Empty = Record<string, never>;\n"},
      {"nested records by name, declared after use",
       [](Module& m) { m.Interface<Outer>("Outer").Interface<Leaf>("Leaf"); },
       "\nexport interface Outer {\n  inner: Leaf;\n  many: Leaf[];\n}\n"
       "\nexport interface Leaf {\n  Name: string;\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Module m;
    c.List(m);
    auto got = m.Render();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::string(kHeader) + c.Want);
  }
}

TEST(TsgenTest, RefusesIncompleteOrAmbiguousLists) {
  const std::vector<RenderCase> cases = {
      {"nested record not listed", [](Module& m) { m.Interface<Outer>("Outer"); },
       "tsgen: Outer.inner: vestrion::tsgen::(anonymous namespace)::Leaf is not declared"},
      {"record named like a union",
       [](Module& m) { m.Interface<Leaf>("X").Union<ColorTag>("X", {kColorRed}); },
       "tsgen: X is declared twice"},
      {"record listed twice", [](Module& m) { m.Interface<Leaf>("A").Interface<Leaf>("B"); },
       "tsgen: B: vestrion::tsgen::(anonymous namespace)::Leaf is already declared as A"},
      {"name that is not a TypeScript name", [](Module& m) { m.Interface<Leaf>("Leaf-1"); },
       "tsgen: \"Leaf-1\" is not a TypeScript name"},
      {"union without values", [](Module& m) { m.Union<ColorTag>("Color", {}); },
       "tsgen: Color lists no values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Module m;
    c.List(m);
    auto got = m.Render();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.Want), std::string::npos) << got.error().Message();
  }
}

TEST(TsgenTest, ReportsEveryMissingRecord) {
  Module m;
  m.Interface<Outer>("Outer");
  auto got = m.Render();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("Outer.inner:"), std::string::npos) << got.error().Message();
  EXPECT_NE(got.error().Message().find("Outer.many[]:"), std::string::npos) << got.error().Message();
}

// The properties must agree with real encoder output: an empty record's absent keys are
// optional, its null values nullable, and a filled record writes every key without null.
TEST(TsgenTest, PropertiesAgreeWithTheEncoder) {
  Shapes filled;
  filled.Opt = filled.OptOmit = 1;
  filled.List = filled.ListNull = filled.ListOmitNull = {1};
  filled.OptListOmitNull = std::vector<int64_t>{};
  filled.Map = {{"a", 1}};
  filled.MapNull = {{1, Leaf{}}};
  filled.BoolOmit = true;
  filled.StrOmit = "x";
  filled.BytesOmit = {1};
  filled.OptLeaf = Leaf{};
  filled.RawOmit.Text = "{}";

  auto empty_text = base::json::Marshal(Shapes{});
  auto filled_text = base::json::Marshal(filled);
  ASSERT_TRUE(empty_text && filled_text);
  const auto empty = boost::json::parse(*empty_text).as_object();
  const auto full = boost::json::parse(*filled_text).as_object();
  for (const Property& p : PropertiesOf<Shapes>()) {
    SCOPED_TRACE(p.Key);
    const bool unknown = p.ValueType.Tag == Type::Kind::kUnknown;
    const auto* e = empty.if_contains(p.Key);
    EXPECT_EQ(e == nullptr, p.Optional);
    if (e != nullptr) {
      EXPECT_EQ(e->is_null(), p.ValueType.Nullable || unknown);
    }
    const auto* f = full.if_contains(p.Key);
    ASSERT_NE(f, nullptr);
    // opt_list_omit_null holds an empty list: present, and null by kNullWhenEmpty.
    if (f->is_null()) {
      EXPECT_TRUE(p.ValueType.Nullable);
    }
  }
}

}  // namespace
}  // namespace vestrion::tsgen
