/*
 * Carries failures of C++ conversion code into JavaScript. The fail functions throw a ConvError
 * holding a Node-API status, and throw_conv_error turns such an error into a thrown JS Error whose
 * code is the status name. A JavaScript exception that is already pending wins at both ends, so
 * the script sees that one and not a replacement.
 */
#include "kavlo/desktop/js_errors.hpp"

namespace kavlo::desktop::js {

const char* status_name(napi_status status) {
  switch (status) {
    case napi_ok: return "Ok";
    case napi_invalid_arg: return "InvalidArg";
    case napi_object_expected: return "ObjectExpected";
    case napi_string_expected: return "StringExpected";
    case napi_name_expected: return "NameExpected";
    case napi_function_expected: return "FunctionExpected";
    case napi_number_expected: return "NumberExpected";
    case napi_boolean_expected: return "BooleanExpected";
    case napi_array_expected: return "ArrayExpected";
    case napi_generic_failure: return "GenericFailure";
    case napi_pending_exception: return "PendingException";
    case napi_cancelled: return "Cancelled";
    case napi_escape_called_twice: return "EscapeCalledTwice";
    case napi_handle_scope_mismatch: return "HandleScopeMismatch";
    case napi_callback_scope_mismatch: return "CallbackScopeMismatch";
    case napi_queue_full: return "QueueFull";
    case napi_closing: return "Closing";
    case napi_bigint_expected: return "BigintExpected";
    case napi_date_expected: return "DateExpected";
    case napi_arraybuffer_expected: return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected: return "DetachableArraybufferExpected";
    case napi_would_deadlock: return "WouldDeadlock";
    default: return "Unknown";
  }
}

void fail_arg(std::string message) { throw ConvError(napi_invalid_arg, std::move(message)); }

// A pending exception overrides the given status and drops the message: napi_generic_failure with
// an exception pending is thrown as napi_pending_exception with empty text, which throw_conv_error
// then leaves alone.
void fail_call(napi_env env, napi_status status, std::string message) {
  bool pending = false;
  if (status == napi_pending_exception ||
      (napi_is_exception_pending(env, &pending) == napi_ok && pending))
    throw ConvError(napi_pending_exception, {});
  throw ConvError(status, std::move(message));
}

// Builds the error without throwing it. Returns null as soon as one creation step fails, and
// throw_conv_error then throws nothing.
napi_value make_error(napi_env env, std::string_view code, std::string_view message) {
  napi_value code_v = nullptr, msg_v = nullptr, err = nullptr;
  if (napi_create_string_utf8(env, code.data(), code.size(), &code_v) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &msg_v) != napi_ok) return nullptr;
  if (napi_create_error(env, code_v, msg_v, &err) != napi_ok) return nullptr;
  return err;
}

void throw_conv_error(napi_env env, const ConvError& e) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  // An error with this status stands for an exception JavaScript already had, so no new Error is
  // made even if none is pending now.
  if (e.status() == napi_pending_exception) return;
  if (napi_value err = make_error(env, status_name(e.status()), e.message())) napi_throw(env, err);
}

}  // namespace kavlo::desktop::js
