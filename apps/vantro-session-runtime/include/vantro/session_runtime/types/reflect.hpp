// Field lists and variant names for the plain records of the session runtime.
//
// Every record declares its fields once, in declaration order:
//
//   struct PowerEvent { PowerEventKind kind; };
//   VSR_REFLECT(PowerEvent, kind)
//
// and every enumeration its variant names (as logs print them) and wire
// names (as JS and JSON see them):
//
//   VSR_ENUM_NAMES(StopWaitFor, ("Checkpoint", "checkpoint"), ("Transcription", "transcription"))
//
// From that one list the debug text of logs (debug_text) and the JS writers
// of the addon are generated, so field order and names cannot drift apart.
// The macros must be used inside namespace vantro::session_runtime.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vantro::session_runtime {

// Specialised by VSR_REFLECT: `name` and `visit(record, visitor)` calling
// visitor(field_name, field_value) for every field in declaration order.
template <typename T>
struct Reflect;

template <typename T, typename = void>
struct is_reflected : std::false_type {};
template <typename T>
struct is_reflected<T, std::void_t<decltype(Reflect<T>::name)>> : std::true_type {};

// Specialised by VSR_ENUM_NAMES: `variant[i]` and `wire[i]` for the variant
// with numeric value i.
template <typename E>
struct EnumNames;

template <typename E, typename = void>
struct has_enum_names : std::false_type {};
template <typename E>
struct has_enum_names<E, std::void_t<decltype(EnumNames<E>::variant)>> : std::true_type {};

template <typename E>
constexpr std::string_view variant_name(E e) {
  auto i = static_cast<std::size_t>(e);
  return i < EnumNames<E>::variant.size() ? EnumNames<E>::variant[i] : std::string_view("Unknown");
}
template <typename E>
constexpr std::string_view wire_name(E e) {
  auto i = static_cast<std::size_t>(e);
  return i < EnumNames<E>::wire.size() ? EnumNames<E>::wire[i] : std::string_view("unknown");
}

// A heap-held value with value semantics (copying copies the record).
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace vantro::session_runtime

// --- preprocessor plumbing -------------------------------------------------
#define VSR_PP_EXPAND(x) x
#define VSR_PP_FE_1(m, a) m(a)
#define VSR_PP_FE_2(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_1(m, __VA_ARGS__))
#define VSR_PP_FE_3(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_2(m, __VA_ARGS__))
#define VSR_PP_FE_4(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_3(m, __VA_ARGS__))
#define VSR_PP_FE_5(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_4(m, __VA_ARGS__))
#define VSR_PP_FE_6(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_5(m, __VA_ARGS__))
#define VSR_PP_FE_7(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_6(m, __VA_ARGS__))
#define VSR_PP_FE_8(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_7(m, __VA_ARGS__))
#define VSR_PP_FE_9(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_8(m, __VA_ARGS__))
#define VSR_PP_FE_10(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_9(m, __VA_ARGS__))
#define VSR_PP_FE_11(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_10(m, __VA_ARGS__))
#define VSR_PP_FE_12(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_11(m, __VA_ARGS__))
#define VSR_PP_FE_13(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_12(m, __VA_ARGS__))
#define VSR_PP_FE_14(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_13(m, __VA_ARGS__))
#define VSR_PP_FE_15(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_14(m, __VA_ARGS__))
#define VSR_PP_FE_16(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_15(m, __VA_ARGS__))
#define VSR_PP_FE_17(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_16(m, __VA_ARGS__))
#define VSR_PP_FE_18(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_17(m, __VA_ARGS__))
#define VSR_PP_FE_19(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_18(m, __VA_ARGS__))
#define VSR_PP_FE_20(m, a, ...) m(a) VSR_PP_EXPAND(VSR_PP_FE_19(m, __VA_ARGS__))
#define VSR_PP_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, \
                    _19, _20, N, ...)                                                              \
  N
#define VSR_PP_FOR_EACH(m, ...)                                                                   \
  VSR_PP_EXPAND(VSR_PP_PICK(__VA_ARGS__, VSR_PP_FE_20, VSR_PP_FE_19, VSR_PP_FE_18, VSR_PP_FE_17, \
                            VSR_PP_FE_16, VSR_PP_FE_15, VSR_PP_FE_14, VSR_PP_FE_13, VSR_PP_FE_12, \
                            VSR_PP_FE_11, VSR_PP_FE_10, VSR_PP_FE_9, VSR_PP_FE_8, VSR_PP_FE_7,    \
                            VSR_PP_FE_6, VSR_PP_FE_5, VSR_PP_FE_4, VSR_PP_FE_3, VSR_PP_FE_2,      \
                            VSR_PP_FE_1)(m, __VA_ARGS__))

#define VSR_PP_VISIT_FIELD(f) v(#f, r.f);

// Declares the fields of a record, in declaration order.
#define VSR_REFLECT(Type, ...)                                \
  template <>                                                 \
  struct Reflect<Type> {                                      \
    static constexpr std::string_view name = #Type;           \
    template <typename V>                                     \
    static void visit(const Type& r, V&& v) {                 \
      VSR_PP_FOR_EACH(VSR_PP_VISIT_FIELD, __VA_ARGS__)        \
    }                                                         \
  };

// The same with a debug name of its own (for records whose C++ name differs
// from the name logs show).
#define VSR_REFLECT_NAMED(Type, Name, ...)                    \
  template <>                                                 \
  struct Reflect<Type> {                                      \
    static constexpr std::string_view name = Name;            \
    template <typename V>                                     \
    static void visit(const Type& r, V&& v) {                 \
      VSR_PP_FOR_EACH(VSR_PP_VISIT_FIELD, __VA_ARGS__)        \
    }                                                         \
  };

// A record without fields (its debug text is its bare name).
#define VSR_REFLECT_EMPTY(Type, Name)                \
  template <>                                        \
  struct Reflect<Type> {                             \
    static constexpr std::string_view name = Name;   \
    template <typename V>                            \
    static void visit(const Type&, V&&) {}           \
  };

#define VSR_PP_FIRST(a, b) a
#define VSR_PP_SECOND(a, b) b
#define VSR_PP_VARIANT_NAME(pair) VSR_PP_FIRST pair,
#define VSR_PP_WIRE_NAME(pair) VSR_PP_SECOND pair,

// Declares the variant and wire names of an enumeration, in value order.
#define VSR_ENUM_NAMES(Enum, ...)                                                        \
  template <>                                                                            \
  struct EnumNames<Enum> {                                                               \
    static constexpr auto variant =                                                      \
        std::to_array<std::string_view>({VSR_PP_FOR_EACH(VSR_PP_VARIANT_NAME, __VA_ARGS__)}); \
    static constexpr auto wire =                                                         \
        std::to_array<std::string_view>({VSR_PP_FOR_EACH(VSR_PP_WIRE_NAME, __VA_ARGS__)});    \
  };
