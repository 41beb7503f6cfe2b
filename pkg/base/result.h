// Result<T>: a value or an Error. Functions return errors as values; exceptions never
// cross a component boundary.
//
//   Result<Account> Get(int64_t id) {
//     auto row = Query(id);
//     if (!row) return Wrap(row.error(), "get account %d", id);  // an Error converts
//     return Read(*row);
//   }
#pragma once

#include <expected>
#include <utility>

#include "pkg/base/error.h"

namespace vestrion::base {

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // An Error converts implicitly so that `return Wrap(...)` reads naturally.
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result(const Base& b) : Base(b) {}                      // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}                // NOLINT
};

// ErrorOf gives the error of a result, or the empty error when it holds a value.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace vestrion::base
