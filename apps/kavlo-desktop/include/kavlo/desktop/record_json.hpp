// Converted records as JSON, for logs and test hooks: record fields and
// option properties in declaration order, no value as null, enumerations
// as their texts, non-finite reals as "NaN", "inf" or "-inf".
#pragma once

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kavlo/desktop/js_convert.hpp"

namespace kavlo::desktop::js {

template <typename T>
nlohmann::ordered_json to_json(const T& v) {
  using nlohmann::ordered_json;
  if constexpr (IsOptional<T>::value) {
    return v ? to_json(*v) : ordered_json(nullptr);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return ordered_json(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return ordered_json(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return ordered_json(v);
  } else if constexpr (TaggedEnum<T>) {
    return std::string(vantro::session_runtime::to_text(v));
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v);
  } else if constexpr (std::is_same_v<T, TextMap>) {
    std::vector<std::pair<std::string, std::string>> entries(v.begin(), v.end());
    std::sort(entries.begin(), entries.end());
    ordered_json out = ordered_json::object();
    for (auto& [k, val] : entries) out[k] = val;
    return out;
  } else if constexpr (Record<T>) {
    ordered_json out = ordered_json::object();
    for_each_field<RecordSpec<T>>([&](auto, const auto& f) { out[std::string(f.name)] = to_json(v.*f.member); });
    return out;
  } else if constexpr (OptionObject<T>) {
    ordered_json out = ordered_json::object();
    for_each_field<OptionSpec<T>>([&](auto, const auto& f) { out[std::string(f.name)] = to_json(v.*f.member); });
    return out;
  } else {
    ordered_json out = ordered_json::array();
    for (const auto& e : v) out.push_back(to_json(e));
    return out;
  }
}

}  // namespace kavlo::desktop::js
