#include "pkg/tsgen/tsgen.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "pkg/base/format.h"

namespace vestrion::tsgen {
namespace {

bool IsIdentifier(std::string_view s) {
  auto start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  if (s.empty() || !start(s.front())) return false;
  for (char c : s) {
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Quoted is a single-quoted TypeScript string literal.
std::string Quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string PropertyName(std::string_view key) {
  return IsIdentifier(key) ? std::string(key) : Quoted(key);
}

std::string CppName(const std::type_index& t) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

// A union at the top level needs parentheses before "[]".
bool IsUnion(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (c == '|' && depth == 0) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> Module::Render() const {
  std::map<std::type_index, const Decl*> by_type;
  std::set<std::string, std::less<>> names;
  std::vector<base::Error> errs;
  for (const Decl& d : decls_) {
    if (!IsIdentifier(d.Name)) errs.push_back(base::Errorf("tsgen: %q is not a TypeScript name", d.Name));
    if (!names.insert(d.Name).second) errs.push_back(base::Errorf("tsgen: %s is declared twice", d.Name));
    if (!by_type.emplace(d.CPP, &d).second) {
      errs.push_back(base::Errorf("tsgen: %s: %s is already declared as %s", d.Name, CppName(d.CPP),
                                  by_type.at(d.CPP)->Name));
    }
    if (d.IsUnion && d.Values.empty()) errs.push_back(base::Errorf("tsgen: %s lists no values", d.Name));
  }

  // text renders a type; `where` names the property for errors.
  auto text = [&](auto& self, const Type& t, const std::string& where) -> std::string {
    std::string out;
    switch (t.Tag) {
      case Type::Kind::kNumber:
        out = "number";
        break;
      case Type::Kind::kBoolean:
        out = "boolean";
        break;
      case Type::Kind::kString:
        out = "string";
        break;
      case Type::Kind::kUnknown:
        return "unknown";  // null included
      case Type::Kind::kEnum: {
        const auto it = by_type.find(t.CPP);
        out = it != by_type.end() && it->second->IsUnion ? it->second->Name : "string";
        break;
      }
      case Type::Kind::kRecord: {
        const auto it = by_type.find(t.CPP);
        if (it == by_type.end() || it->second->IsUnion) {
          errs.push_back(base::Errorf("tsgen: %s: %s is not declared", where, CppName(t.CPP)));
          out = "unknown";
        } else {
          out = it->second->Name;
        }
        break;
      }
      case Type::Kind::kArray: {
        const std::string element = self(self, t.Element.at(0), where + "[]");
        out = IsUnion(element) ? "(" + element + ")[]" : element + "[]";
        break;
      }
      case Type::Kind::kStringMap:
        out = "Record<string, " + self(self, t.Element.at(0), where + "{}") + ">";
        break;
    }
    return t.Nullable ? out + " | null" : out;
  };

  std::string out = "// Generated from the panel's C++ records by vestrion-tsgen; do not edit.\n";
  for (const Decl& d : decls_) {
    out += "\n";
    if (d.IsUnion) {
      out += "export type " + d.Name + " =";
      for (size_t i = 0; i < d.Values.size(); ++i) out += (i == 0 ? " " : " | ") + Quoted(d.Values[i]);
      out += ";\n";
      continue;
    }
    if (d.Properties.empty()) {
      out += "export type " + d.Name + " = Record<string, never>;\n";
      continue;
    }
    out += "export interface " + d.Name + " {\n";
    for (const Property& p : d.Properties) {
      out += "  " + PropertyName(p.Key) + (p.Optional ? "?: " : ": ") +
             text(text, p.ValueType, d.Name + "." + p.Key) + ";\n";
    }
    out += "}\n";
  }
  if (!errs.empty()) return base::Join(errs);
  return out;
}

}  // namespace vestrion::tsgen
