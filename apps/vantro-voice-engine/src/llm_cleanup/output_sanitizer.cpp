/*
 * Strips reasoning blocks and code fences from model output, for single strings and for event
 * streams. sanitize_llm_output returns a view into its argument, and normalize_llm_output builds
 * an owned string from it with clean line ends. The stream version applies the latter to partial
 * and final texts on a detached thread that sits between two channels.
 */
#include "vantro/voice_engine/llm_cleanup/output_sanitizer.hpp"

#include <optional>
#include <thread>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "vantro/voice_engine/llm_cleanup/cleanup_prompt.hpp"

namespace vantro::voice_engine::llm_cleanup {
namespace {

namespace llm = vantro::models::llm;
constexpr const char* kLogTarget = "vantro_voice_engine::llm_cleanup";
constexpr std::string_view kFence = "```";

// Owns both channel ends. Returning drops them, which ends the reader's stream and makes the
// producer's sends fail.
void run_sanitizer(llm::LlmEventReceiver input, llm::LlmEventSender output) {
  std::optional<std::string> last_partial;
  while (true) {
    auto ev = input.recv();
    if (!ev) return;
    if (auto* p = std::get_if<llm::LlmPartial>(&*ev)) {
      std::string n = normalize_llm_output(p->text);
      // An unclosed <think> block normalizes to nothing, so reasoning in progress is never shown.
      if (n.empty() || n == last_partial) continue;
      last_partial = n;
      if (!output.send(llm::LlmPartial{std::move(n)})) return;
    } else if (auto* f = std::get_if<llm::LlmFinal>(&*ev)) {
      std::string n = normalize_llm_output(f->text);
      if (n.empty() && !is_blank(f->text))
        KLOG_DEBUG(kLogTarget, "sanitize_llm_stream: Final output sanitized to empty", {{"raw_len", f->text.size()}});
      // Forwarded even when empty, with its other fields intact, because the reader waits for a
      // final event.
      f->text = std::move(n);
      (void)output.send(std::move(*ev));
      return;
    } else if (std::holds_alternative<llm::LlmError>(*ev)) {
      (void)output.send(std::move(*ev));
      return;
    } else if (!output.send(std::move(*ev))) {
      return;
    }
  }
}

}  // namespace

std::string_view sanitize_llm_output(std::string_view text) {
  std::string_view s = trim_unicode_whitespace(text);
  // The opening tag is not required: "intro</think>Hello" gives "Hello". The 8 below is the length
  // of "</think>".
  if (size_t at = s.find("</think>"); at != std::string_view::npos) {
    s = trim_unicode_whitespace(s.substr(at + 8));
    KLOG_DEBUG(kLogTarget, "sanitize_llm_output: stripped <think> block",
               {{"raw_len", text.size()}, {"after_think_len", s.size()}});
  } else if (s.starts_with("<think>")) {
    KLOG_DEBUG(kLogTarget, "sanitize_llm_output: unclosed <think> block, returning empty", {{"raw_len", text.size()}});
    return text.substr(0, 0);
  }
  // An opening fence goes only together with a closing one, while a closing fence goes alone too:
  // "Answer```" gives "Answer", "```Answer" stays whole.
  std::string_view r = s.starts_with(kFence) ? s.substr(3) : s;
  if (r.ends_with(kFence)) return trim_unicode_whitespace(r.substr(0, r.size() - 3));
  return s;
}

std::string normalize_llm_output(std::string_view text) {
  std::string_view s = sanitize_llm_output(text);
  if (s.empty()) return {};
  std::string out;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    std::string_view line = s.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trailing whitespace of a line: trim only its end.
    std::string_view trimmed = trim_unicode_whitespace(line);
    // Both views share one buffer, so the pointer difference is the indent: "  ab  " keeps 2 + 2
    // characters, "  ab".
    if (!trimmed.empty()) line = line.substr(0, static_cast<size_t>(trimmed.data() - line.data()) + trimmed.size());
    else line = {};
    if (!out.empty() || at > 0) out.push_back('\n');
    out.append(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::string(trim_unicode_whitespace(out));
}

llm::LlmEventReceiver spawn_llm_output_sanitizer(llm::LlmEventReceiver input) {
  auto [tx, rx] = kavlo::make_channel<llm::LlmStreamEvent>(llm::kUnbounded);
  try {
    // The thread moves both ends out of these holders. If spawning throws, the sender is destroyed
    // and the reader sees a stream without events.
    auto in = std::make_shared<llm::LlmEventReceiver>(std::move(input));
    auto out = std::make_shared<llm::LlmEventSender>(std::move(tx));
    kavlo::spawn_named("llm-output-sanitize", [in, out]() mutable {
      auto i = std::move(*in);
      auto o = std::move(*out);
      in.reset();
      out.reset();
      run_sanitizer(std::move(i), std::move(o));
    }).detach();
  } catch (const std::exception& e) {
    KLOG_WARN(kLogTarget, "Failed to spawn LLM output sanitize thread", {{"error", e.what()}});
  }
  // rx is a structured binding, which a plain return would not move implicitly.
  return std::move(rx);
}

}  // namespace vantro::voice_engine::llm_cleanup
