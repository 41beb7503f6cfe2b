// TypeScript declarations of the records the web UI shares with the panel.
//
// A Module lists records and text enumerations and renders them as one TypeScript file.
// Each record's JsonFields() is walked at compile time; a property's type is what the JSON
// encoder writes for its member:
//
//   integers, floating point       number
//   bool                           boolean
//   std::string, Time              string
//   StringEnum                     its union when the module lists one, else string
//   std::vector<uint8_t>           string (base64)
//   std::vector<T>                 T[]               (T[] | null with kNullWhenEmpty)
//   std::map<K, V>                 Record<string, V> (| null with kNullWhenEmpty)
//   std::optional<T>               T | null
//   RawJson                        unknown
//   a record                       its interface name (it must be listed too)
//
// kOmitEmpty makes a property optional (`key?:`) when its member can be empty; an omitted
// member is then never null (an absent optional or an empty null-when-empty list is left
// out, not written as null). Times and records are never empty, so they stay required.
//
//   tsgen::Module m;
//   m.Union("Role", {types::kRoleAdmin, types::kRoleReseller, types::kRoleUser});
//   m.Interface<types::Account>("Account");
//   base::Result<std::string> ts = m.Render();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/json_traits.h"
#include "pkg/base/result.h"
#include "pkg/base/strenum.h"
#include "pkg/base/timeutil.h"

namespace vestrion::tsgen {

// Type is a TypeScript type made from a C++ member type.
struct Type {
  enum class Kind { kNumber, kBoolean, kString, kUnknown, kEnum, kRecord, kArray, kStringMap };
  Kind Tag = Kind::kUnknown;
  std::type_index CPP = typeid(void);  // kEnum, kRecord: the C++ type the module names
  std::vector<Type> Element;           // kArray, kStringMap: the one element type
  bool Nullable = false;               // the value may be null
};

// Property is one key of an interface.
struct Property {
  std::string Key;
  Type ValueType;
  bool Optional = false;  // the key may be absent
};

namespace detail {

using base::json::detail::IsMap;
using base::json::detail::IsOptional;
using base::json::detail::IsStringEnum;
using base::json::detail::IsVector;

template <typename T>
concept HasJsonFields = requires {
  T::JsonFields();
};

// MemberOf names the type of a member pointer's member (declared only, for decltype).
template <typename C, typename M>
M MemberOf(M C::*);

// CanBeEmpty: whether kOmitEmpty can leave the member out, as the encoder decides it.
template <typename T>
constexpr bool CanBeEmpty() {
  return std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
         std::is_same_v<T, base::json::RawJson> || IsVector<T>::value || IsMap<T>::value ||
         IsStringEnum<T>::value || IsOptional<T>::value;
}

inline Type Simple(Type::Kind kind) {
  return Type{.Tag = kind};
}

inline Type Container(Type::Kind kind, Type element, bool nullable) {
  return Type{.Tag = kind, .Element = {std::move(element)}, .Nullable = nullable};
}

// TypeOf follows the encoder's order of cases; flags reach lists, maps and optionals only
// at the member's own level, as in the encoder.
template <typename T>
Type TypeOf(unsigned flags) {
  using base::json::kNullWhenEmpty;
  if constexpr (std::is_arithmetic_v<T>) {
    return Simple(std::is_same_v<T, bool> ? Type::Kind::kBoolean : Type::Kind::kNumber);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, base::Time> ||
                       std::is_same_v<T, std::vector<uint8_t>>) {
    return Simple(Type::Kind::kString);
  } else if constexpr (IsStringEnum<T>::value) {
    return Type{.Tag = Type::Kind::kEnum, .CPP = typeid(T)};
  } else if constexpr (std::is_same_v<T, base::json::RawJson>) {
    return Simple(Type::Kind::kUnknown);
  } else if constexpr (IsVector<T>::value) {
    return Container(Type::Kind::kArray, TypeOf<typename T::value_type>(0), (flags & kNullWhenEmpty) != 0);
  } else if constexpr (IsMap<T>::value) {
    return Container(Type::Kind::kStringMap, TypeOf<typename T::mapped_type>(0),
                     (flags & kNullWhenEmpty) != 0);
  } else if constexpr (IsOptional<T>::value) {
    Type inner = TypeOf<typename T::value_type>(flags);
    inner.Nullable = true;
    return inner;
  } else {
    // Records, and anything with a codec of its own, which the module must name.
    return Type{.Tag = Type::Kind::kRecord, .CPP = typeid(T)};
  }
}

template <typename T>
Property PropertyOf(std::string_view key, unsigned flags) {
  const bool omitted = (flags & base::json::kOmitEmpty) != 0 && CanBeEmpty<T>();
  Property p{.Key = std::string(key), .Optional = omitted};
  if constexpr (IsOptional<T>::value) {
    // An absent optional is left out; a present one is written as its value.
    p.ValueType = omitted ? TypeOf<typename T::value_type>(flags) : TypeOf<T>(flags);
  } else {
    p.ValueType = TypeOf<T>(flags);
    if (omitted) p.ValueType.Nullable = false;  // an empty list or map is left out, never null
  }
  return p;
}

}  // namespace detail

// PropertiesOf lists a record's keys in declaration order.
template <typename T>
requires detail::HasJsonFields<T> std::vector<Property> PropertiesOf() {
  return T::JsonFields().Apply([](const auto&... f) {
    return std::vector<Property>{
        detail::PropertyOf<decltype(detail::MemberOf(f.Pointer))>(f.Key, f.Flags)...};
  });
}

// Module is the list of declarations of one TypeScript file, rendered in listed order.
class Module {
 public:
  // Interface declares record T as `export interface <name>`.
  template <typename T>
  requires detail::HasJsonFields<T> Module& Interface(std::string name) {
    decls_.push_back(Decl{.Name = std::move(name), .CPP = typeid(T), .Properties = PropertiesOf<T>()});
    return *this;
  }

  // Union declares a text enumeration as `export type <name> = 'a' | 'b'` of the values given;
  // members of that enumeration are typed by it. Unlisted enumerations are plain strings.
  template <typename Tag>
  Module& Union(std::string name, std::initializer_list<base::StringEnum<Tag>> values) {
    Decl d{.Name = std::move(name), .CPP = typeid(base::StringEnum<Tag>), .IsUnion = true};
    for (const auto& v : values) d.Values.push_back(v.str());
    decls_.push_back(std::move(d));
    return *this;
  }

  // Render writes the file. It fails, naming every place, when a record refers to a record
  // that is not listed, or when a name or a C++ type is listed twice.
  base::Result<std::string> Render() const;

 private:
  struct Decl {
    std::string Name;
    std::type_index CPP = typeid(void);
    std::vector<Property> Properties;  // interfaces
    std::vector<std::string> Values;   // unions
    bool IsUnion = false;
  };
  std::vector<Decl> decls_;
};

}  // namespace vestrion::tsgen
