// Whether a type is one of the standard containers the record writers
// (debug text, JavaScript values) treat specially.
//
//   if constexpr (kavlo::is_optional_v<T>) ...
#pragma once

#include <map>
#include <optional>
#include <type_traits>
#include <vector>

namespace kavlo {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
inline constexpr bool is_vector_v = is_vector<T>::value;

template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
inline constexpr bool is_map_v = is_map<T>::value;

}  // namespace kavlo
