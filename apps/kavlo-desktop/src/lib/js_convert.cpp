/*
 * Reads JavaScript values into C++ types and builds JavaScript values from C++ ones, through
 * Node-API. Reading has two routes that differ in strictness. The Reader specialisations first
 * classify a value with dispatch, then accept or refuse it by tag and range, with messages of the
 * form "invalid type: ..., expected ...". The OptionValue specialisations ask Node-API directly
 * for the wanted type, so Node-API's own number conversions apply there. On both routes an
 * exception already pending in the environment matters more than any message built here. The
 * handles passed around stay valid only within the caller's handle scope.
 */
#include "kavlo/desktop/js_convert.hpp"

#include <cmath>
#include <limits>

#include "kavlo/base/utf8.hpp"
#include "kavlo/desktop/js_text.hpp"

namespace kavlo::desktop::js {

namespace vsr = vantro::session_runtime;

// Null has its own kind here, unlike in JavaScript's typeof. Arrays and typed arrays both come
// back as Object, so callers that care must also ask is_array and is_typedarray.
JsValueKind kind_of(napi_env env, napi_value v) {
  napi_valuetype t;
  check(env, napi_typeof(env, v, &t), "Failed to get the type of a value");
  switch (t) {
    case napi_undefined: return JsValueKind::Undefined;
    case napi_null: return JsValueKind::Null;
    case napi_boolean: return JsValueKind::Boolean;
    case napi_number: return JsValueKind::Number;
    case napi_string: return JsValueKind::String;
    case napi_symbol: return JsValueKind::Symbol;
    case napi_object: return JsValueKind::Object;
    case napi_function: return JsValueKind::Function;
    case napi_external: return JsValueKind::External;
    case napi_bigint: return JsValueKind::BigInt;
    default: return JsValueKind::Unknown;
  }
}

const char* kind_word(JsValueKind kind) {
  switch (kind) {
    case JsValueKind::Undefined: return "Undefined";
    case JsValueKind::Null: return "Null";
    case JsValueKind::Boolean: return "Boolean";
    case JsValueKind::Number: return "Number";
    case JsValueKind::String: return "String";
    case JsValueKind::Symbol: return "Symbol";
    case JsValueKind::Object: return "Object";
    case JsValueKind::Function: return "Function";
    case JsValueKind::External: return "External";
    case JsValueKind::BigInt: return "BigInt";
    default: return "Unknown";
  }
}

bool is_array(napi_env env, napi_value v) {
  bool r = false;
  check(env, napi_is_array(env, v, &r), "Failed to check for an array");
  return r;
}

bool is_typedarray(napi_env env, napi_value v) {
  bool r = false;
  check(env, napi_is_typedarray(env, v, &r), "Failed to check for a typed array");
  return r;
}

// Works in two passes: the first call measures the string, the second copies it. A value that is
// not a string fails in the first pass.
std::string read_utf8(napi_env env, napi_value v) {
  auto fail = [&](napi_status st) {
    const napi_extended_error_info* info = nullptr;
    std::string detail = status_name(st);
    // The extended error info describes the latest Node-API call, so it is fetched before another
    // call can overwrite it. The status name stands in when there is no message.
    if (napi_get_last_error_info(env, &info) == napi_ok && info && info->error_message)
      detail = info->error_message;
    fail_call(env, st, "Failed to read utf8 string, " + detail);
  };
  size_t len = 0;
  // With a null buffer the call only reports the length in bytes, without the terminator.
  if (auto st = napi_get_value_string_utf8(env, v, nullptr, 0, &len); st != napi_ok) fail(st);
  std::string out(len, '\0');
  size_t copied = 0;
  // The buffer size counts the terminator, hence len + 1; the extra zero lands on the string's own
  // terminator slot. For "é", len is 2, the size passed is 3 and copied is 2.
  if (auto st = napi_get_value_string_utf8(env, v, out.data(), len + 1, &copied); st != napi_ok) fail(st);
  out.resize(copied);
  return out;
}

namespace {

// Serves only the message dispatch gives when it refuses a typed array other than Uint8Array.
const char* typedarray_name(napi_typedarray_type t) {
  switch (t) {
    case napi_int8_array: return "Int8Array";
    case napi_uint8_array: return "Uint8Array";
    case napi_uint8_clamped_array: return "Uint8ClampedArray";
    case napi_int16_array: return "Int16Array";
    case napi_uint16_array: return "Uint16Array";
    case napi_int32_array: return "Int32Array";
    case napi_uint32_array: return "Uint32Array";
    case napi_float32_array: return "Float32Array";
    case napi_float64_array: return "Float64Array";
    case napi_bigint64_array: return "BigInt64Array";
    case napi_biguint64_array: return "BigUint64Array";
    default: return "unknown typed array";
  }
}

// 2^63 is exact as a double, while the largest int64_t, 2^63 - 1, is not. The bounds checks
// therefore compare against this value.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Integer-first rule: a number whose fraction is below 2^-52 is an integer,
// converted to i64 with saturation.
bool number_is_integer(double x) { return std::fabs(x - std::trunc(x)) < 2.220446049250313e-16; }

// The bounds are tested before the cast because casting a double outside the int64_t range is
// undefined. For example, 1e300 becomes 2^63 - 1. NaN and the infinities do not reach this from
// dispatch: their difference from their own truncation is NaN, so number_is_integer is false for
// them.
int64_t saturate_to_i64(double x) {
  if (x >= kTwoPow63) return std::numeric_limits<int64_t>::max();
  if (x <= -kTwoPow63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(x));
}

// Sorts a BigInt by size. A non-negative one that fits 64 bits becomes UInt, even a small one; a
// negative one that fits int64_t becomes Int; the rest become WideInt with decimal text. So 5n
// gives UInt 5 and -5n gives Int -5.
void dispatch_bigint(napi_env env, napi_value v, Dispatched& d) {
  int sign = 0;
  size_t count = 0;
  // With null sign and word pointers the call only reports how many 64-bit words are needed.
  check(env, napi_get_value_bigint_words(env, v, nullptr, &count, nullptr), "Failed to read a BigInt");
  // Zero may report no words at all; keeping at least one makes words[0] valid below and reads as
  // 0.
  std::vector<uint64_t> words(count == 0 ? 1 : count, 0);
  if (count > 0) check(env, napi_get_value_bigint_words(env, v, &sign, &count, words.data()), "Failed to read a BigInt");
  while (words.size() > 1 && words.back() == 0) words.pop_back();
  bool negative = sign != 0;
  // Words come least significant first, so this is the whole magnitude once the high zero words
  // are gone.
  uint64_t mag = words[0];
  if (words.size() == 1) {
    if (!negative) {
      d.tag = Dispatched::Tag::UInt;
      d.u = mag;
      return;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (mag <= kMinMagnitude) {
      d.tag = Dispatched::Tag::Int;
      // A magnitude of 2^63 cannot be negated as a positive int64_t, because that type ends at
      // 2^63 - 1, so the minimum is written out directly.
      d.i = mag == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
      return;
    }
    // A negative magnitude between 2^63 and 2^64 does not fit i64; it is
    // refused like a wider BigInt rather than read from its low 64 bits.
  }
  // Values of more than one word arrive here too, such as 2^64 with the words {0, 1}. The text is
  // made from the magnitude alone, so the sign has to travel in d.negative.
  d.tag = Dispatched::Tag::WideInt;
  d.negative = negative;
  d.text = decimal_of_words(words);
}

}  // namespace

// Classifies a value once so that the readers can decide by tag. Scalars, text and bytes are
// copied into the result, while sequences and maps keep just the handle in d.value, for the caller
// to walk.
Dispatched dispatch(napi_env env, napi_value v) {
  Dispatched d;
  auto kind = kind_of(env, v);
  switch (kind) {
    case JsValueKind::Undefined:
    case JsValueKind::Null:
      d.tag = Dispatched::Tag::Unit;
      return d;
    case JsValueKind::Boolean:
      check(env, napi_get_value_bool(env, v, &d.flag), "Failed to read a boolean");
      d.tag = Dispatched::Tag::Bool;
      return d;
    case JsValueKind::Number: {
      double x = 0;
      check(env, napi_get_value_double(env, v, &x), "Failed to read a number");
      // The original double is kept for integers as well, because d.i may be saturated; read_real
      // relies on it.
      d.real = x;
      if (number_is_integer(x)) {
        d.tag = Dispatched::Tag::Int;
        d.i = saturate_to_i64(x);
        // Marks an Int that came from a JS number. An Int from a BigInt leaves this unset and has
        // no usable d.real.
        d.from_number = true;
      } else {
        d.tag = Dispatched::Tag::Real;
      }
      return d;
    }
    case JsValueKind::String:
      d.tag = Dispatched::Tag::Text;
      d.text = read_utf8(env, v);
      return d;
    case JsValueKind::Object:
      d.value = v;
      // Arrays and typed arrays are also objects, so both tests must come before the fallback to
      // Map.
      if (is_array(env, v)) {
        d.tag = Dispatched::Tag::Seq;
        return d;
      }
      if (is_typedarray(env, v)) {
        napi_typedarray_type type;
        size_t length = 0;
        void* data = nullptr;
        check(env, napi_get_typedarray_info(env, v, &type, &length, &data, nullptr, nullptr),
              "Failed to read a typed array");
        // A Node Buffer is a Uint8Array and passes. Uint8ClampedArray is a distinct type and is
        // refused, although its elements are bytes too.
        if (type != napi_uint8_array)
          fail_arg(std::string("typed array `") + typedarray_name(type) +
                   "` could not be deserialized, only Uint8Array is supported");
        d.tag = Dispatched::Tag::Bytes;
        // Copies the bytes, so the result does not depend on the JS buffer staying alive or
        // unchanged. The data pointer is not used when the array is empty.
        if (length > 0) d.text.assign(static_cast<const char*>(data), length);
        return d;
      }
      // Every remaining object ends up here, whatever its class, including a Date or an
      // ArrayBuffer.
      d.tag = Dispatched::Tag::Map;
      return d;
    case JsValueKind::BigInt:
      dispatch_bigint(env, v, d);
      return d;
    // Symbols, functions and externals have no tag and fail here, before a reader can name the
    // type it expected.
    default:
      fail_arg(std::string("typeof ") + kind_word(kind) + " value could not be deserialized");
  }
}

// Gives the middle part of the invalid_type and invalid_value messages. Text is quoted through
// echo_of instead of directly from d.text.
std::string describe_unexpected(const Dispatched& d) {
  using Tag = Dispatched::Tag;
  switch (d.tag) {
    case Tag::Unit: return "unit value";
    case Tag::Bool: return std::string("boolean `") + (d.flag ? "true" : "false") + "`";
    case Tag::Int: return "integer `" + std::to_string(d.i) + "`";
    case Tag::UInt: return "integer `" + std::to_string(d.u) + "`";
    case Tag::Real: return "floating point `" + format_real(d.real) + "`";
    case Tag::Text: {
      const kavlo::Echo e = kavlo::echo_of(d.text);
      return "string " + quote_text(e.shown) + e.rest();
    }
    case Tag::Bytes: return "byte array";
    case Tag::Seq: return "sequence";
    case Tag::Map: return "map";
    case Tag::WideInt:
      // The sign is added here because d.text holds only the magnitude. 2^64 reads as "integer
      // `18446744073709551616` as u128".
      return "integer `" + std::string(d.negative ? "-" : "") + d.text + "` as " + (d.negative ? "i128" : "u128");
  }
  return "unknown value";
}

// For a tag the reader does not accept. invalid_value is for an accepted tag whose content does
// not fit, such as a number out of range or bytes that are not UTF-8.
void invalid_type(const Dispatched& d, std::string_view expected) {
  fail_arg("invalid type: " + describe_unexpected(d) + ", expected " + std::string(expected));
}

void invalid_value(const Dispatched& d, std::string_view expected) {
  fail_arg("invalid value: " + describe_unexpected(d) + ", expected " + std::string(expected));
}

// Lists the enumerable string-keyed properties, inherited ones included, and fixes the count at
// this moment. The list is held as a plain handle, so the object must not outlive the current
// handle scope.
PropertyNames::PropertyNames(napi_env env, napi_value object) : env_(env) {
  check(env, napi_get_property_names(env, object, &names_), "Failed to get property names");
  check(env, napi_get_array_length(env, names_, &size_), "Failed to get property names");
}

napi_value PropertyNames::key(uint32_t i) const {
  napi_value k = nullptr;
  check(env_, napi_get_element(env_, names_, i, &k), "Failed to get a property name");
  return k;
}

std::string PropertyNames::text(napi_env env, napi_value key) {
  napi_valuetype t;
  check(env, napi_typeof(env, key, &t), "Failed to get a property name");
  if (t == napi_string) return read_utf8(env, key);
  // Names are listed as strings; coerce anything else the engine hands back.
  napi_value s = nullptr;
  check(env, napi_coerce_to_string(env, key, &s), "Failed to get a property name");
  return read_utf8(env, s);
}

uint32_t array_length(napi_env env, napi_value array) {
  uint32_t len = 0;
  check(env, napi_get_array_length(env, array, &len), "Failed to get the array length");
  return len;
}

// A hole or an index past the end yields undefined, not a failure.
napi_value array_element(napi_env env, napi_value array, uint32_t index) {
  napi_value v = nullptr;
  if (auto st = napi_get_element(env, array, index, &v); st != napi_ok)
    fail_call(env, st, "Failed to get element with index `" + std::to_string(index) + "`");
  return v;
}

// Looks up by the original key handle; name serves only the error message. A missing property
// gives undefined. Reading may run a JS getter, and an exception thrown there surfaces as a failed
// status.
napi_value object_property(napi_env env, napi_value object, napi_value key, std::string_view name) {
  napi_value v = nullptr;
  if (auto st = napi_get_property(env, object, key, &v); st != napi_ok)
    fail_call(env, st, "Failed to get property with field `" + std::string(name) + "`");
  return v;
}

// One text gives "`a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`".
std::string expected_variants(const std::string_view* texts, std::size_t count) {
  auto q = [](std::string_view t) { return "`" + std::string(t) + "`"; };
  if (count == 1) return q(texts[0]);
  if (count == 2) return q(texts[0]) + " or " + q(texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += q(texts[i]);
  }
  return out;
}

// Returns a position in texts, so the caller's table must be in the order its enum mapping
// expects. Accepts either the plain string "a" or an object with that single key, {a: null}.
std::size_t read_enum_index(napi_env env, napi_value v, const std::string_view* texts, std::size_t count) {
  auto lookup = [&](const std::string& text) -> std::size_t {
    for (std::size_t i = 0; i < count; ++i)
      if (texts[i] == text) return i;
    const kavlo::Echo e = kavlo::echo_of(text);
    fail_arg("unknown variant `" + std::string(e.shown) + "`" + e.rest() + ", expected " + expected_variants(texts, count));
  };
  auto kind = kind_of(env, v);
  if (kind == JsValueKind::String) return lookup(read_utf8(env, v));
  if (kind == JsValueKind::Object) {
    PropertyNames names(env, v);
    // An empty object is refused here as well, which makes names.key(0) valid below.
    if (names.size() != 1)
      fail_arg("object key length: " + std::to_string(names.size()) + ", can not deserialize to Enum");
    napi_value key = names.key(0);
    std::string name = PropertyNames::text(env, key);
    napi_value value = object_property(env, v, key, name);
    // The name is looked up before the value is judged, so an unknown variant is reported even
    // when its value is wrong too.
    std::size_t idx = lookup(name);
    // Variants carry no payload: {a: 1} fails with "invalid type: integer `1`, expected unit".
    if (!is_nullish(kind_of(env, value))) invalid_type(dispatch(env, value), "unit");
    return idx;
  }
  fail_arg(std::string(kind_word(kind)) + " type could not deserialize to Enum type");
}

// ---------------------------------------------------------------------------
// Field kinds

std::string Reader<std::string>::read(napi_env env, napi_value v) {
  auto d = dispatch(env, v);
  if (d.tag == Dispatched::Tag::Text) return std::move(d.text);
  if (d.tag == Dispatched::Tag::Bytes) {
    // A Uint8Array is accepted as text, but its bytes are unchecked until now, unlike text that
    // came from a JS string.
    if (!is_valid_utf8(d.text)) invalid_value(d, "a string");
    return std::move(d.text);
  }
  invalid_type(d, "a string");
}

bool Reader<bool>::read(napi_env env, napi_value v) {
  auto d = dispatch(env, v);
  // There is no truthiness conversion: 1, "true" and null are all refused.
  if (d.tag != Dispatched::Tag::Bool) invalid_type(d, "a boolean");
  return d.flag;
}

namespace {

// Shared by the unsigned readers; max is the largest value of the target type, which makes their
// narrowing casts lossless. For u16, 65536 is an invalid value, whereas 3.5 is tagged Real and is
// an invalid type.
uint64_t read_unsigned(napi_env env, napi_value v, uint64_t max, std::string_view word) {
  auto d = dispatch(env, v);
  switch (d.tag) {
    case Dispatched::Tag::Int:
      // The negative test comes first, since the cast would turn -1 into 2^64 - 1, which passes
      // when max is the full 64-bit range.
      if (d.i < 0 || static_cast<uint64_t>(d.i) > max) invalid_value(d, word);
      return static_cast<uint64_t>(d.i);
    case Dispatched::Tag::UInt:
      if (d.u > max) invalid_value(d, word);
      return d.u;
    default:
      // WideInt falls here too, so an integer beyond 64 bits is reported as an invalid type, not
      // an invalid value.
      invalid_type(d, word);
  }
}

double read_real(napi_env env, napi_value v, std::string_view word) {
  auto d = dispatch(env, v);
  switch (d.tag) {
    // A real field keeps the JS number itself, not its saturated integer.
    case Dispatched::Tag::Int: return d.from_number ? d.real : static_cast<double>(d.i);
    case Dispatched::Tag::UInt: return static_cast<double>(d.u);
    case Dispatched::Tag::Real: return d.real;
    default: invalid_type(d, word);
  }
}

}  // namespace

uint16_t Reader<uint16_t>::read(napi_env env, napi_value v) {
  return static_cast<uint16_t>(read_unsigned(env, v, 0xFFFF, "u16"));
}

uint32_t Reader<uint32_t>::read(napi_env env, napi_value v) {
  return static_cast<uint32_t>(read_unsigned(env, v, 0xFFFFFFFFu, "u32"));
}

uint64_t Reader<uint64_t>::read(napi_env env, napi_value v) {
  // JS numbers of 2^63 and above arrive already saturated at 2^63 - 1; only a BigInt can deliver
  // larger values here.
  return read_unsigned(env, v, std::numeric_limits<uint64_t>::max(), "usize");
}

int64_t Reader<int64_t>::read(napi_env env, napi_value v) {
  auto d = dispatch(env, v);
  switch (d.tag) {
    case Dispatched::Tag::Int: return d.i;
    case Dispatched::Tag::UInt:
      // Only non-negative BigInts carry the UInt tag, so the upper bound is the one to check.
      if (d.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) invalid_value(d, "i64");
      return static_cast<int64_t>(d.u);
    default: invalid_type(d, "i64");
  }
}

float Reader<float>::read(napi_env env, napi_value v) { return static_cast<float>(read_real(env, v, "f32")); }

double Reader<double>::read(napi_env env, napi_value v) { return read_real(env, v, "f64"); }

TextMap Reader<TextMap>::read(napi_env env, napi_value v) {
  // The array tests are needed because kind_of reports both sorts of array as Object. Values that
  // dispatch itself cannot classify, such as functions, fail with its message instead of "a map".
  if (kind_of(env, v) != JsValueKind::Object || is_array(env, v) || is_typedarray(env, v))
    invalid_type(dispatch(env, v), "a map");
  TextMap out;
  PropertyNames names(env, v);
  for (uint32_t i = 0; i < names.size(); ++i) {
    napi_value key = names.key(i);
    std::string name = PropertyNames::text(env, key);
    napi_value value = object_property(env, v, key, name);
    // Values follow the string reader's rules, so a null or a number among them fails the whole
    // map.
    out.insert_or_assign(std::move(name), Reader<std::string>::read(env, value));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Option values

void rethrow_with_suffix(const ConvError& e, const std::string& suffix) {
  // With a pending JS exception the real error already sits in the environment, so it is passed on
  // without the suffix.
  if (e.status() == napi_pending_exception) throw e;
  throw e.with_suffix(suffix);
}

namespace {

// Turns a failed Node-API read into a message such as "Expected a string, got Number", keeping the
// original status. If a JS exception is pending, that takes over and the text stays empty.
[[noreturn]] void fail_option(napi_env env, napi_status st, napi_value v, const char* expected) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) throw ConvError(napi_pending_exception, {});
  std::string kind = kind_word(kind_of(env, v));
  throw ConvError(st, std::string("Expected ") + expected + ", got " + kind);
}

}  // namespace

std::string OptionValue<std::string>::read(napi_env env, napi_value v) {
  size_t len = 0;
  // This measuring call is there for its error wording; read_utf8 measures again and would report
  // a mismatch differently.
  if (auto st = napi_get_value_string_utf8(env, v, nullptr, 0, &len); st != napi_ok)
    fail_option(env, st, v, "a string");
  return read_utf8(env, v);
}

bool OptionValue<bool>::read(napi_env env, napi_value v) {
  bool out = false;
  if (auto st = napi_get_value_bool(env, v, &out); st != napi_ok) fail_option(env, st, v, "a boolean");
  return out;
}

uint32_t OptionValue<uint32_t>::read(napi_env env, napi_value v) {
  uint32_t out = 0;
  // Unlike Reader<uint32_t>, this follows Node-API's conversion: fractions are dropped and values
  // out of range wrap, so 1.5 gives 1 and -1 gives 4294967295.
  if (auto st = napi_get_value_uint32(env, v, &out); st != napi_ok) fail_option(env, st, v, "a number");
  return out;
}

int32_t OptionValue<int32_t>::read(napi_env env, napi_value v) {
  int32_t out = 0;
  // Converts in the same way: 4294967297 wraps to 1, and NaN or an infinity gives 0.
  if (auto st = napi_get_value_int32(env, v, &out); st != napi_ok) fail_option(env, st, v, "a number");
  return out;
}

vsr::PreloadModel OptionValue<vsr::PreloadModel>::read(napi_env env, napi_value v) {
  int32_t n = 0;
  try {
    // The number is already converted when it is matched, so 1.9 is looked up as 1.
    n = OptionValue<int32_t>::read(env, v);
  } catch (const ConvError& e) {
    // A pending exception passes through untouched; any other failure keeps its status and gains
    // the enum's name in front.
    if (e.status() == napi_pending_exception) throw;
    throw ConvError(e.status(), "Failed to convert napi value into enum `PreloadModel`. " + e.message());
  }
  auto model = vsr::preload_model_from_number(n);
  if (!model)
    throw ConvError(napi_invalid_arg,
                    "value `" + std::to_string(n) + "` does not match any variant of enum `PreloadModel`");
  return *model;
}

vsr::BenchmarkModel OptionValue<vsr::BenchmarkModel>::read(napi_env env, napi_value v) {
  std::string text;
  try {
    text = OptionValue<std::string>::read(env, v);
  } catch (const ConvError& e) {
    if (e.status() == napi_pending_exception) throw;
    throw ConvError(e.status(), "Failed to convert napi value into enum `BenchmarkModel`. " + e.message());
  }
  auto model = vsr::enum_from_text<vsr::BenchmarkModel>(text);
  if (!model)
  {
    const kavlo::Echo e = kavlo::echo_of(text);
    throw ConvError(napi_invalid_arg,
                    "value `" + std::string(e.shown) + "`" + e.rest() + " does not match any variant of enum `BenchmarkModel`");
  }
  return *model;
}

uint32_t option_array_length(napi_env env, napi_value v) {
  bool arr = false;
  check(env, napi_is_array(env, v, &arr), "Failed to check for an array");
  // Checked here so that a non-array gets this message instead of the length call's own.
  if (!arr) throw ConvError(napi_invalid_arg, "Given napi value is not an array");
  return array_length(env, v);
}

napi_value option_array_element(napi_env env, napi_value v, uint32_t index) {
  return array_element(env, v, index);
}

// The name is passed as a C string, so it ends at the first zero byte. An absent property comes
// back as undefined.
napi_value named_property(napi_env env, napi_value object, const std::string& name) {
  napi_value v = nullptr;
  if (auto st = napi_get_named_property(env, object, name.c_str(), &v); st != napi_ok)
    fail_call(env, st, "Failed to get property with field `" + name + "`");
  return v;
}

// ---------------------------------------------------------------------------
// Writers

napi_value new_object(napi_env env) {
  napi_value o = nullptr;
  check(env, napi_create_object(env, &o), "Failed to create an object");
  return o;
}

// Presets the length only; the slots are holes until set_element fills them.
napi_value new_array(napi_env env, std::size_t length) {
  napi_value a = nullptr;
  check(env, napi_create_array_with_length(env, length, &a), "Failed to create an array");
  return a;
}

void set_named(napi_env env, napi_value object, const char* name, napi_value value) {
  if (auto st = napi_set_named_property(env, object, name, value); st != napi_ok)
    fail_call(env, st, std::string("Failed to set property with field `") + name + "`");
}

void set_element(napi_env env, napi_value array, uint32_t index, napi_value value) {
  if (auto st = napi_set_element(env, array, index, value); st != napi_ok)
    fail_call(env, st, "Failed to set element with index `" + std::to_string(index) + "`");
}

napi_value make_string(napi_env env, std::string_view text) {
  napi_value v = nullptr;
  // The size is passed explicitly, so the view needs no terminator and zero bytes inside it are
  // kept.
  check(env, napi_create_string_utf8(env, text.data(), text.size(), &v), "Failed to create a string");
  return v;
}

napi_value make_int32(napi_env env, int32_t n) {
  napi_value v = nullptr;
  check(env, napi_create_int32(env, n, &v), "Failed to create a number");
  return v;
}

napi_value make_uint32(napi_env env, uint32_t n) {
  napi_value v = nullptr;
  check(env, napi_create_uint32(env, n, &v), "Failed to create a number");
  return v;
}

napi_value make_double(napi_env env, double x) {
  napi_value v = nullptr;
  check(env, napi_create_double(env, x, &v), "Failed to create a number");
  return v;
}

napi_value make_bool(napi_env env, bool b) {
  napi_value v = nullptr;
  check(env, napi_get_boolean(env, b, &v), "Failed to create a boolean");
  return v;
}

napi_value make_null(napi_env env) {
  napi_value v = nullptr;
  check(env, napi_get_null(env, &v), "Failed to get null");
  return v;
}

napi_value make_undefined(napi_env env) {
  napi_value v = nullptr;
  check(env, napi_get_undefined(env, &v), "Failed to get undefined");
  return v;
}

// The JS type depends on the value: 4294967295 becomes a number and 4294967296 a BigInt. JS code
// receiving it must handle both, since arithmetic that mixes the two throws.
napi_value make_u64(napi_env env, uint64_t n) {
  if (n <= 0xFFFFFFFFu) return make_uint32(env, static_cast<uint32_t>(n));
  napi_value v = nullptr;
  check(env, napi_create_bigint_uint64(env, n, &v), "Failed to create a BigInt");
  return v;
}

}  // namespace kavlo::desktop::js
