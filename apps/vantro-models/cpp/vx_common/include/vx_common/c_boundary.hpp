// Keeping C++ exceptions inside a model library's C interface.
//
// An exception that leaves an extern "C" function ends the host process.
// guard_c_call runs the body of such a function and turns anything it throws
// into one call of the library's own error sink (its last-error text, a log
// line) and a fallback return value. The sink is called inside the handler,
// so it may look at the exception in flight; if the sink throws in turn, that
// is swallowed and the fallback is still returned.
//
// A sink is called with the message alone when it takes a `const char*`,
// otherwise with a `const CallFailure&` (for sinks that tell running out of
// memory or a foreign exception apart).
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace vx_common {

inline constexpr const char* kUnknownError = "unknown error";

// What a failed call threw, as its sink sees it.
struct CallFailure {
  const char* message;  // what() of a std::exception, else the caller's unknown-error text
  bool out_of_memory;   // the exception was a std::bad_alloc
  bool unknown;         // the exception was no std::exception
};

// A sink for entry points that have nowhere to report to.
inline constexpr auto ignore_failure = [](const char*) noexcept {};

namespace detail {

inline const char* message_of(const std::exception& e, const char* unknown) noexcept {
  const char* what = e.what();
  return what != nullptr ? what : unknown;
}

template <typename Sink>
void report_failure(Sink& sink, const CallFailure& failure) noexcept {
  try {
    if constexpr (std::is_invocable_v<Sink&, const char*>)
      sink(failure.message);
    else
      sink(failure);
  } catch (...) {
  }
}

}  // namespace detail

// Returns fn()'s result, or `fallback` once `sink` has been told what fn threw.
template <typename R, typename Fn, typename Sink>
R guard_c_call(R fallback, Fn&& fn, Sink&& sink, const char* unknown = kUnknownError) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<R>, "the fallback must be returned without throwing");
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::bad_alloc& e) {
    detail::report_failure(sink, CallFailure{detail::message_of(e, unknown), true, false});
  } catch (const std::exception& e) {
    detail::report_failure(sink, CallFailure{detail::message_of(e, unknown), false, false});
  } catch (...) {
    detail::report_failure(sink, CallFailure{unknown, false, true});
  }
  return fallback;
}

// The same for a body that returns nothing.
template <typename Fn, typename Sink>
void guard_c_call_void(Fn&& fn, Sink&& sink, const char* unknown = kUnknownError) noexcept {
  guard_c_call(
      0,
      [&] {
        std::forward<Fn>(fn)();
        return 0;
      },
      sink, unknown);
}

}  // namespace vx_common
