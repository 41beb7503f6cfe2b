// StringEnum: a text value with a closed set of meaningful values ("user", "admin").
// It keeps whatever text it was given, so decoding never loses an unknown value;
// each enumeration's Valid() says whether the value is one of its own.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace vestrion::base {

template <typename Tag>
class StringEnum {
 public:
  StringEnum() = default;
  explicit StringEnum(std::string v) : v_(std::move(v)) {}
  explicit StringEnum(std::string_view v) : v_(v) {}
  explicit StringEnum(const char* v) : v_(v) {}

  const std::string& str() const { return v_; }
  bool empty() const { return v_.empty(); }

  friend bool operator==(const StringEnum& a, const StringEnum& b) { return a.v_ == b.v_; }
  friend auto operator<=>(const StringEnum& a, const StringEnum& b) { return a.v_ <=> b.v_; }
  friend bool operator==(const StringEnum& a, std::string_view b) { return a.v_ == b; }

 private:
  std::string v_;
};

}  // namespace vestrion::base
