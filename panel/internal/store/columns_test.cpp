/*
 * Checks that a column map gives a select list and a row reader that agree, and how strict and
 * lenient columns read unusual values. The first tests read one stored row through three maps of
 * the same record and at a shifted column. The last one needs no table: it selects literal values
 * and reads the same statement through a strict and a lenient map.
 */
#include "panel/internal/store/columns.h"

#include <gtest/gtest.h>

#include "panel/internal/store/store_testing.h"

namespace vestrion::store {
namespace {

using testing::Exec;

// The default values matter: a scan starts from an empty record, so a field whose column is not in
// the map keeps its default, as Name does under kProbeRemoved.
struct Probe {
  int64_t ID = 0;
  std::string Name;
  bool Flag = false;
  base::Time At;

  friend bool operator==(const Probe&, const Probe&) = default;
};

// The same record mapped three ways: as declared, with the flag column added in the
// middle, and with the name column removed.
constexpr auto kProbe =
    ColumnsOf<Probe>(Col("id", &Probe::ID), Col("name", &Probe::Name), Col("at", &Probe::At));
// The added flag moves the time from column 2 to column 3, which a reader with fixed positions
// would miss.
constexpr auto kProbeAdded = ColumnsOf<Probe>(Col("id", &Probe::ID), Col("name", &Probe::Name),
                                              Col("flag", &Probe::Flag), Col("at", &Probe::At));
constexpr auto kProbeRemoved = ColumnsOf<Probe>(Col("id", &Probe::ID), Col("at", &Probe::At));

class ColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Exec(db_,
         "CREATE TABLE probe (id INTEGER PRIMARY KEY, name TEXT, flag INTEGER, at TEXT);"
         "INSERT INTO probe VALUES (7, 'seven', 1, '2024-05-01T10:20:30Z');");
  }

  // The map is used twice, for the select list and as the row reader, so both sides always see the
  // same columns in the same order.
  template <typename C>
  base::Result<Probe> Read(const C& columns) {
    return db_.QueryRow(ctx_, columns, "SELECT " + columns.Select() + " FROM probe WHERE id = 7");
  }

  base::Context ctx_;
  testutil::TempDir dir_;
  // Declared after dir_ because its path comes from dir_. Members are destroyed in reverse order,
  // so the database goes before the directory.
  sqlite::Database db_{dir_.Join("test.db")};
};

TEST_F(ColumnsTest, AddedAndRemovedColumnsChangeTheListAndTheScanTogether) {
  const base::Time at = *ParseTime("2024-05-01T10:20:30Z");
  // The reads happen while the table is built. Flag is 1 in the row, yet false is wanted wherever
  // the map has no flag column.
  const struct {
    std::string Name;
    std::string Select;
    base::Result<Probe> Got;
    Probe Want;
  } cases[] = {
      {"declared", "id, name, at", Read(kProbe), {.ID = 7, .Name = "seven", .Flag = false, .At = at}},
      {"added", "id, name, flag, at", Read(kProbeAdded), {.ID = 7, .Name = "seven", .Flag = true, .At = at}},
      {"removed", "id, at", Read(kProbeRemoved), {.ID = 7, .Name = "", .Flag = false, .At = at}},
  };
  EXPECT_EQ(kProbe.Select(), cases[0].Select);
  EXPECT_EQ(kProbeAdded.Select(), cases[1].Select);
  EXPECT_EQ(kProbeRemoved.Select(), cases[2].Select);
  EXPECT_EQ(kProbe.size(), 3);
  EXPECT_EQ(kProbeAdded.size(), 4);
  EXPECT_EQ(kProbeRemoved.size(), 2);
  for (const auto& c : cases) {
    ASSERT_TRUE(c.Got) << c.Name << ": " << c.Got.error().Message();
    EXPECT_EQ(*c.Got, c.Want) << c.Name;
  }
}

// ScanInto with an offset reads a map that follows other columns of the same row.
TEST_F(ColumnsTest, ScanStartsAtTheGivenColumn) {
  // The name fills column 0, so the map starts at 1 and finds the id in column 1 and the time in
  // column 2.
  auto got = db_.QueryRow(
      ctx_, [](const sqlite::Stmt& row) { return kProbeRemoved.Scan(row, 1); },
      "SELECT name, " + kProbeRemoved.Select() + " FROM probe");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, 7);
  EXPECT_EQ(got->At, *ParseTime("2024-05-01T10:20:30Z"));
}

struct Odd {
  bool Flag = false;
  base::Time At;
  std::optional<base::Time> Maybe;
  NullString Text;
  NullInt64 Number;
  std::optional<int64_t> Parent;
};

TEST_F(ColumnsTest, StrictAndLenientReads) {
  constexpr auto kStrict =
      ColumnsOf<Odd>(Col("flag", &Odd::Flag), Col("at", &Odd::At), Col("maybe", &Odd::Maybe),
                     Col("text", &Odd::Text), Col("number", &Odd::Number), Col("parent", &Odd::Parent));
  // Maps three of the six selected columns; the reader leaves the rest of the row alone.
  constexpr auto kLenientCols = ColumnsOf<Odd>(
      Col("flag", &Odd::Flag, kLenient), Col("at", &Odd::At, kLenient), Col("maybe", &Odd::Maybe, kLenient));
  // The arguments are SQL expressions, so a text value brings its own quotes: "''" is an empty
  // text, while "NULL" is a null.
  const auto select = [](std::string_view flag, std::string_view at, std::string_view maybe) {
    return std::string("SELECT ") + std::string(flag) + " AS flag, " + std::string(at) + " AS at, " +
           std::string(maybe) + " AS maybe, NULL AS text, NULL AS number, NULL AS parent";
  };
  const base::Time at = *ParseTime("2024-05-01T10:20:30Z");
  // Flag 2 separates the two ways of reading: strict takes any non-zero value as true, lenient
  // only exactly 1. An empty time is no error in either.
  const struct {
    std::string Name;
    std::string SQL;
    std::string StrictError;  // "" when the strict map reads the row
    bool StrictFlag;
    bool LenientFlag;
    base::Time LenientAt;
    std::optional<base::Time> StrictMaybe, LenientMaybe;
  } cases[] = {
      {"flag 2, times unset", select("2", "''", "NULL"), "", true, false, base::Time(), std::nullopt,
       std::nullopt},
      {"flag 1, times set", select("1", "'2024-05-01T10:20:30Z'", "'2024-05-01T10:20:30Z'"), "", true, true,
       at, at, at},
      {"bad time", select("0", "'garbage'", "'garbage'"), "store: parse time \"garbage\"", false, false,
       base::Time(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto strict = db_.QueryRow(ctx_, kStrict, c.SQL);
    auto lenient = db_.QueryRow(ctx_, kLenientCols, c.SQL);
    // The lenient map must read every case, including the one whose times do not parse.
    ASSERT_TRUE(lenient) << c.Name << ": " << lenient.error().Message();
    EXPECT_EQ(lenient->Flag, c.LenientFlag) << c.Name;
    EXPECT_EQ(lenient->At, c.LenientAt) << c.Name;
    EXPECT_EQ(lenient->Maybe, c.LenientMaybe) << c.Name;
    if (!c.StrictError.empty()) {
      ASSERT_FALSE(strict) << c.Name;
      EXPECT_EQ(strict.error().Message(), c.StrictError) << c.Name;
      // A failed strict read holds no record, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(strict) << c.Name << ": " << strict.error().Message();
    EXPECT_EQ(strict->Flag, c.StrictFlag) << c.Name;
    EXPECT_EQ(strict->Maybe, c.StrictMaybe) << c.Name;
    EXPECT_EQ(strict->Text, NullString{}) << c.Name;
    EXPECT_EQ(strict->Number, NullInt64{}) << c.Name;
    EXPECT_EQ(strict->Parent, std::nullopt) << c.Name;
  }
}

}  // namespace
}  // namespace vestrion::store
