// The JS form of the session runtime's state records and events.
//
// Every record becomes a new plain object with its fields as own properties
// in declaration order under their snake_case names; absent optionals are
// null; unsigned 64-bit values are numbers up to 4294967295 and BigInts
// above; enumerations are their snake_case strings (MeetingAppType keeps its
// variant names); the recorder's error state is { error: { code, message } }.
// The field lists come from the records' own declarations (VSR_REFLECT), so
// JS sees exactly the runtime's fields in the runtime's order.
//
// Writers run on the JS thread and throw js::ConvError when a Node-API call
// fails; the partly built object is abandoned.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kavlo/base/type_traits.hpp"
#include "kavlo/desktop/js_convert.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace kavlo::desktop::js {

namespace vsr = vantro::session_runtime;

napi_value to_js(napi_env env, const vsr::RecorderState& s);
napi_value to_js(napi_env env, const vsr::TranscriptState& s);

template <typename T>
napi_value to_js(napi_env env, const T& v);

namespace detail {
template <typename T>
struct is_string_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
}  // namespace detail

// Writes each field of a reflected record onto a new object.
template <typename T>
napi_value record_to_js(napi_env env, const T& record) {
  napi_value obj = new_object(env);
  vsr::Reflect<T>::visit(record, [&](std::string_view name, const auto& field) {
    napi_value v = to_js(env, field);
    set_named(env, obj, std::string(name).c_str(), v);
  });
  return obj;
}

template <typename T>
napi_value to_js(napi_env env, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return make_bool(env, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return make_string(env, v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return make_string(env, v.string());
  } else if constexpr (std::is_enum_v<T>) {
    return make_string(env, vsr::wire_name(v));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return make_u64(env, v);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return make_uint32(env, v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return make_int32(env, v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return make_double(env, static_cast<double>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return make_double(env, static_cast<double>(v));
  } else if constexpr (kavlo::is_optional_v<T>) {
    return v ? to_js(env, *v) : make_null(env);
  } else if constexpr (kavlo::is_vector_v<T>) {
    napi_value arr = new_array(env, v.size());
    for (std::size_t i = 0; i < v.size(); ++i) set_element(env, arr, static_cast<uint32_t>(i), to_js(env, v[i]));
    return arr;
  } else if constexpr (detail::is_string_map<T>::value) {
    napi_value obj = new_object(env);
    for (const auto& [key, value] : v) {
      napi_value val = to_js(env, value);
      napi_value k = make_string(env, key);
      if (napi_status st = napi_set_property(env, obj, k, val); st != napi_ok)
        fail_call(env, st, "Failed to set property with field `" + key + "`");
    }
    return obj;
  } else if constexpr (vsr::is_reflected<T>::value) {
    return record_to_js(env, v);
  } else {
    static_assert(sizeof(T) == 0, "no JS form for this type");
  }
}

// The `State` object (get_state and the `state` event).
inline napi_value state_snapshot_to_js(napi_env env, const vsr::State& s) { return record_to_js(env, s); }

}  // namespace kavlo::desktop::js
