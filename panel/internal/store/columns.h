// Column maps of the store (internal): one declaration per record names its columns, in
// order, beside the fields they fill, and gives both the SELECT list and the row reader, so
// that the two cannot drift apart.
//
//   constexpr auto kZoneColumns = ColumnsOf<DNSZone>(
//       Col("id", &DNSZone::ID), Col("zone_name", &DNSZone::ZoneName),
//       Col("created_at", &DNSZone::CreatedAt));
//   kZoneColumns.Select()                       // "id, zone_name, created_at"
//   db.QueryRow(ctx, kZoneColumns, "SELECT " + kZoneColumns.Select() + " FROM dns_zones WHERE id = ?", id);
//
// A column's name is any SQL expression of the select list ("d.domain",
// "COALESCE(a.username, '')"). How a value is read follows the field's type:
//   int64_t, uint32_t, double, std::string (NULL reads ""), bool (any non-zero value),
//   text enumerations, std::optional<int64_t> (NULL is absent), byte vectors,
//   NullString and NullInt64 (NULL is not valid), base::Time (time text; text that does not
//   parse fails the row), std::optional<base::Time> (empty text is absent).
// A column marked kLenient reads odd values without failing the row: a time that does not
// parse is the zero time (absent for an optional time), and a flag is set only by exactly 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "panel/internal/store/records.h"
#include "panel/internal/store/sqlite.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

enum class ColumnRead {
  kStrict,
  kLenient,
};
inline constexpr ColumnRead kLenient = ColumnRead::kLenient;

namespace columns_detail {

template <typename M>
base::Error ReadValue(M& out, const sqlite::Stmt& row, int col, ColumnRead read) {
  const bool lenient = read == ColumnRead::kLenient;
  if constexpr (std::is_same_v<M, int64_t>) {
    out = row.Int64(col);
  } else if constexpr (std::is_same_v<M, uint32_t>) {
    out = static_cast<uint32_t>(row.Int64(col));
  } else if constexpr (std::is_same_v<M, bool>) {
    out = lenient ? row.Int64(col) == 1 : row.Bool(col);
  } else if constexpr (std::is_same_v<M, double>) {
    out = row.Double(col);
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = row.Text(col);
  } else if constexpr (sqlite::detail::IsStringEnum<M>::value) {
    out = M(row.Text(col));
  } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
    out = row.OptInt64(col);
  } else if constexpr (std::is_same_v<M, std::vector<uint8_t>>) {
    out = row.Blob(col);
  } else if constexpr (std::is_same_v<M, NullString>) {
    out = row.IsNull(col) ? NullString{} : NullString{.String = row.Text(col), .Valid = true};
  } else if constexpr (std::is_same_v<M, NullInt64>) {
    out = row.IsNull(col) ? NullInt64{} : NullInt64{.Int64 = row.Int64(col), .Valid = true};
  } else if constexpr (std::is_same_v<M, base::Time>) {
    auto t = row.Time(col);
    if (!t && !lenient) return t.error();
    out = t.value_or(base::Time());
  } else if constexpr (std::is_same_v<M, std::optional<base::Time>>) {
    if (lenient) {
      const base::Time t = row.Time(col).value_or(base::Time());
      out = t.IsZero() ? std::nullopt : std::optional<base::Time>(t);
    } else if (row.TextView(col).empty()) {
      out = std::nullopt;
    } else {
      auto t = row.Time(col);
      if (!t) return t.error();
      out = *t;
    }
  } else {
    static_assert(sqlite::detail::kAlwaysFalse<M>, "no column reader for this type");
  }
  return {};
}

// Walk follows a path of member pointers from rec to the field it names.
template <typename R, typename P>
auto& Walk(R& rec, P p) {
  return rec.*p;
}
template <typename R, typename P, typename... Rest>
auto& Walk(R& rec, P p, Rest... rest) {
  return Walk(rec.*p, rest...);
}

}  // namespace columns_detail

// Column is one entry of a map: the select-list expression and the path to its field.
template <typename... Path>
struct Column {
  std::string_view Name;
  std::tuple<Path...> FieldPath;
  ColumnRead Read = ColumnRead::kStrict;

  template <typename R>
  base::Error ScanInto(R& rec, const sqlite::Stmt& row, int col) const {
    auto& field = std::apply(
        [&](auto... p) -> auto& { return columns_detail::Walk(rec, p...); }, FieldPath);
    return columns_detail::ReadValue(field, row, col, Read);
  }
};

// Col maps a column to a field of the record.
template <typename C, typename M>
constexpr Column<M C::*> Col(std::string_view name, M C::*field, ColumnRead read = ColumnRead::kStrict) {
  return {name, {field}, read};
}
// Col maps a column to a field of a record held in the record (row.Server.Port).
template <typename C, typename M, typename M2>
constexpr Column<M C::*, M2 M::*> Col(std::string_view name, M C::*outer, M2 M::*inner,
                                      ColumnRead read = ColumnRead::kStrict) {
  return {name, {outer, inner}, read};
}

// Columns is the map of one record. It is a row reader too: rows->All(kAccountColumns).
template <typename Rec, typename... Cols>
class Columns {
 public:
  constexpr explicit Columns(Cols... cols) : cols_(cols...) {}

  static constexpr int size() { return static_cast<int>(sizeof...(Cols)); }

  // Select gives the select list, the names joined by ", ".
  std::string Select() const {
    std::string out;
    std::apply([&](const auto&... c) { ((out.append(out.empty() ? "" : ", ").append(c.Name)), ...); }, cols_);
    return out;
  }

  // ScanInto reads the columns first.. into rec; the first column that cannot be read is the error.
  base::Error ScanInto(Rec& rec, const sqlite::Stmt& row, int first = 0) const {
    return ScanFrom(rec, row, first, std::index_sequence_for<Cols...>());
  }

  base::Result<Rec> Scan(const sqlite::Stmt& row, int first = 0) const {
    Rec rec{};
    if (base::Error err = ScanInto(rec, row, first)) return err;
    return rec;
  }

  base::Result<Rec> operator()(const sqlite::Stmt& row) const { return Scan(row); }

  // Then is this map followed by the columns of more.
  template <typename... More>
  constexpr Columns<Rec, Cols..., More...> Then(const Columns<Rec, More...>& more) const {
    return std::apply(
        [&](const auto&... a) {
          return std::apply([&](const auto&... b) { return Columns<Rec, Cols..., More...>(a..., b...); },
                            more.cols_);
        },
        cols_);
  }

 private:
  template <size_t... I>
  base::Error ScanFrom(Rec& rec, const sqlite::Stmt& row, int first,
                       std::index_sequence<I...> /*unused*/) const {
    base::Error err;
    ((err = err ? err : std::get<I>(cols_).ScanInto(rec, row, first + static_cast<int>(I))), ...);
    return err;
  }

  template <typename, typename...>
  friend class Columns;

  std::tuple<Cols...> cols_;
};

// ColumnsOf makes the map of Rec from its columns in select-list order.
template <typename Rec, typename... Cols>
constexpr Columns<Rec, Cols...> ColumnsOf(Cols... cols) {
  return Columns<Rec, Cols...>(cols...);
}

}  // namespace vestrion::store
