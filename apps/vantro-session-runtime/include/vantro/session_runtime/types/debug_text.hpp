// Debug text of the runtime's records, as logs show them:
//
//   Stop { reason: ManualStop, wait_for: None }
//   SessionError { session_id: "s1", code: NotFound, ... }
//
// A record prints its name and then its fields by name in declaration order
// in braces (a record without fields prints its bare name); optionals print
// as None or Some(value); texts are quoted; enumerations print their variant
// name; lists print in brackets and maps in braces.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kavlo/base/type_traits.hpp"
#include "vantro/session_runtime/types/reflect.hpp"

namespace vantro::session_runtime {

namespace detail {
template <typename T>
struct is_box : std::false_type {};
template <typename T>
struct is_box<Box<T>> : std::true_type {};
template <typename T>
struct is_variant : std::false_type {};
template <typename... T>
struct is_variant<std::variant<T...>> : std::true_type {};
}  // namespace detail

// A text quoted and escaped as logs show it.
std::string debug_quote(std::string_view s);
// An outside value (a path, a name) as an error message repeats it: quoted
// as debug_quote does, a long one cut to its first characters and followed
// by its length (kavlo::echo_of).
std::string debug_quote_echo(std::string_view s);
// A 64-bit float as logs show it ("1.0", "0.25", "NaN", "inf").
std::string debug_float(double v);

// Records may supply their own form by overloading this (found by ADL).
template <typename T>
void append_debug(std::string& out, const T& v);

template <typename T>
std::string debug_text(const T& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

template <typename T>
void append_debug(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    out += debug_quote(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    out += debug_quote(v.string());
  } else if constexpr (std::is_enum_v<T>) {
    out += variant_name(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += debug_float(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format("{}", v);
  } else if constexpr (kavlo::is_optional_v<T>) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      append_debug(out, *v);
      out += ")";
    }
  } else if constexpr (kavlo::is_vector_v<T>) {
    out += "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, e);
    }
    out += "]";
  } else if constexpr (kavlo::is_map_v<T>) {
    out += "{";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, k);
      out += ": ";
      append_debug(out, e);
    }
    out += "}";
  } else if constexpr (detail::is_box<T>::value) {
    append_debug(out, *v);
  } else if constexpr (detail::is_variant<T>::value) {
    // An enum variant that carries a record: Variant(Record { ... }), the
    // variant named after its record.
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (detail::is_box<A>::value) {
            out += Reflect<std::decay_t<decltype(*alt)>>::name;
          } else {
            out += Reflect<A>::name;
          }
          out += "(";
          append_debug(out, alt);
          out += ")";
        },
        v);
  } else if constexpr (is_reflected<T>::value) {
    out += Reflect<T>::name;
    bool any = false;
    Reflect<T>::visit(v, [&](std::string_view name, const auto& field) {
      out += any ? ", " : " { ";
      any = true;
      out += name;
      out += ": ";
      append_debug(out, field);
    });
    if (any) out += " }";
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

}  // namespace vantro::session_runtime
