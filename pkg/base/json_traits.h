// Which kind of container or wrapper a record field is: shared by the JSON codec and the
// TypeScript generator, which walk the same field declarations.
#pragma once

#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include "pkg/base/strenum.h"

namespace vestrion::base::json::detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsStringEnum : std::false_type {};
template <typename Tag>
struct IsStringEnum<StringEnum<Tag>> : std::true_type {};

}  // namespace vestrion::base::json::detail
