/*
 * Turns the raw transcript of a finished dictation into published text by one of three routes: a
 * quick edit, an edit of the selected text, or an LLM cleanup. run_local_post_processing builds
 * one object per call, and run() settles cancelled, failed and empty input before it picks a
 * route. Updates leave through the caller's sink, and the closing one goes through finish(), which
 * moves the transcript state out, so it must come last. A failed selection edit drops into
 * cleanup, and a failed cleanup still completes with the raw transcript. Cleanup reads events from
 * a producer under one watchdog deadline.
 */
#include "vantro/session_runtime/dictation_engine/post_processing.hpp"

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/utils/model_settings.hpp"
#include "vantro/session_runtime/dictation_grpc/state_records.hpp"
#include "vantro/voice_engine/llm_cleanup/english_spelling.hpp"
#include "vantro/voice_engine/llm_cleanup/language_guard.hpp"
#include "vantro/voice_engine/utils/cleanup_text_log.hpp"

namespace vantro::session_runtime {
namespace {

namespace lc = voice_engine::llm_cleanup;
namespace llm = vantro::models::llm;
using voice_engine::utils::CleanupTextEvent;
using voice_engine::utils::log_cleanup_text;

const char* backend_name(InferenceBackend b) { return b == InferenceBackend::Local ? "Local" : "Server"; }

// An absent mode stays absent, so the prompt builder and the language check see that none was
// chosen. A present mode other than OpenUrl becomes Cleanup.
std::optional<lc::LlmMode> cleanup_mode(std::optional<LlmMode> m) {
  if (!m) return std::nullopt;
  return *m == LlmMode::OpenUrl ? lc::LlmMode::OpenUrl : lc::LlmMode::Cleanup;
}

bool blank(const std::optional<std::string>& s) { return !s || lc::is_blank(*s); }

std::string trimmed(std::string_view s) { return std::string(kavlo::trim_unicode_space(s)); }

// One pass of post-processing; everything it publishes goes through here.
class PostProcessing {
 public:
  PostProcessing(const LocalPostProcessingInput& in, const DictationUpdateSink& publish,
                 const PostProcessingServices& services, TranscriptState state, std::string raw)
      : in_(in), publish_(publish), svc_(services), state_(std::move(state)), raw_(std::move(raw)) {
    // Without a supplied clock the real one is used, so clock_ can be dereferenced without a check
    // in the rest of the class.
    clock_ = svc_.clock ? svc_.clock : &kavlo::Clock::real();
  }

  // The order of these checks decides the outcome. A cancelled pass ends without an update even
  // when an error came with it, and the error is handled before the test for emptiness, so a
  // failed recognition with no text is published as Error and not as an empty Completed.
  void run(std::optional<std::string> error, const std::optional<std::string>& detected_language) {
    if (cancelled()) {
      KLOG_INFO(kPostProcessingTarget, "Local dictation post-processing cancelled before cleanup",
                {{"session_id", in_.session_id}});
      return;
    }
    if (error) {
      DictationStateUpdate u = text_update(DictationStatus::Error);
      u.error_code = DictationErrorCode::IncompleteTranscript;
      u.error = std::move(error);
      // What was recognised before the failure travels as raw text only; result_text stays unset,
      // so the incomplete transcript is not offered as the result.
      u.raw_result_text = raw_;
      finish(std::move(u));
      return;
    }
    if (raw_.empty()) {
      KLOG_WARN(kPostProcessingTarget,
                fmt::format("Dictation completed with empty transcript: session_id={} inference_backend={} error=None",
                            in_.session_id, backend_name(in_.inference_backend)));
      if (!in_.empty_result_diagnostics.empty()) KLOG_INFO(kPostProcessingTarget, in_.empty_result_diagnostics);
      DictationStateUpdate u = text_update(DictationStatus::Completed);
      // Both texts are set to empty strings, not left unset, so a receiver can tell "finished with
      // no words" from "no result yet".
      u.result_text = std::string();
      u.raw_result_text = std::string();
      finish(std::move(u));
      return;
    }
    if (in_.quick_edit_mode) return quick_edit();
    route(detected_language);
  }

 private:
  // A missing flag counts as not cancelled. The flag is read at the start of run() and again
  // before each wait in stream().
  bool cancelled() const { return in_.cancelled && in_.cancelled->load(std::memory_order_acquire); }
  // A callback in svc_ takes precedence, and the stored model settings decide only when there is
  // none. The next two methods and the calls that start cleanup and read the language guard follow
  // the same pattern.
  bool local_llm_enabled() const {
    if (svc_.local_llm_enabled) return svc_.local_llm_enabled();
    return vantro::models::read_model_settings([](const vantro::models::ModelSettings& s) { return s.local_llm_enabled; });
  }
  bool api_model_configured() const {
    if (svc_.api_model_configured) return svc_.api_model_configured();
    return lc::current_api_cleanup_config().has_value();
  }
  kavlo::Result<std::string> run_quick_edit(lc::QuickEditRequest r) const {
    if (svc_.quick_edit) return svc_.quick_edit(r);
    return lc::quick_edit_local(r);
  }
  std::optional<uint64_t> wall_ms() const { return dictation_event_timestamp_ms(*clock_); }
  // A negative span is clamped to 0 before the cast, because the unsigned result would otherwise
  // wrap to a huge number. Fractions are cut off: 12.9 ms gives 12.
  uint64_t elapsed_ms(kavlo::Clock::TimePoint since) const {
    auto d = clock_->now() - since;
    return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  // Copies state_, so it can be called for several interim updates in one pass, as long as
  // finish() has not run yet.
  DictationStateUpdate text_update(DictationStatus status) const {
    DictationStateUpdate u;
    u.session_id = in_.session_id;
    u.generation = in_.generation;
    u.event_timestamp_ms = wall_ms();
    u.status = status;
    u.state = state_;
    return u;
  }
  // The last update of the pass takes the transcript state.
  void finish(DictationStateUpdate u) {
    // Replaces the copy made by text_update() with the original. After this state_ is moved from,
    // so finish() may run only once per pass and no later update may be built with text_update().
    u.state = std::move(state_);
    publish_(std::move(u));
  }
  void fail(std::string message) {
    DictationStateUpdate u = text_update(DictationStatus::Error);
    u.error = std::move(message);
    // The spoken words stay in the update, so they survive an edit that could not be carried out.
    u.raw_result_text = raw_;
    finish(std::move(u));
  }
  // An interim update: it publishes directly instead of through finish(), which leaves state_
  // intact for the updates that follow.
  void waiting(std::optional<std::string> result_text) {
    DictationStateUpdate u = text_update(DictationStatus::Waiting);
    u.result_text = std::move(result_text);
    u.raw_result_text = raw_;
    publish_(std::move(u));
  }
  // The time is a parameter because a phase can be published later than the moment it describes,
  // as happens with the start of cleanup.
  void phase(DictationLifecyclePhase p, std::optional<CleanupInferenceMetrics> m, std::optional<uint64_t> at) {
    publish_lifecycle_phase(publish_, in_.session_id, in_.generation, p, std::move(m), at);
  }

  // ---- quick edit ----

  void quick_edit() {
    // This route was asked for explicitly, so it has no fallback: a disabled model, a missing
    // context, a failed request or blank output each end the pass with an Error update. The
    // context test must come before the request, which dereferences it.
    if (!local_llm_enabled()) return fail("Local quick edit is unavailable because the local LLM is disabled.");
    if (!in_.context) return fail("Local quick edit requires dictation context");
    // No provisional result is given, since the transcript is an instruction here and not the text
    // the user wants inserted.
    waiting(std::nullopt);
    log_cleanup_text(CleanupTextEvent::Input, "quick_edit", in_.session_id, std::nullopt, raw_);
    auto r = run_quick_edit(quick_edit_request(*in_.context, raw_, in_.user_context));
    if (!r) {
      std::string text = r.error().display();
      log_cleanup_text(CleanupTextEvent::Failed, "quick_edit", in_.session_id, std::nullopt, text);
      return fail(std::move(text));
    }
    std::string edited = trimmed(*r);
    if (edited.empty()) return fail("Local quick edit returned empty output");
    log_cleanup_text(CleanupTextEvent::Output, "quick_edit", in_.session_id, std::nullopt, edited);
    DictationStateUpdate u = text_update(DictationStatus::Completed);
    u.result_text = std::move(edited);
    u.raw_result_text = raw_;
    finish(std::move(u));
  }

  // ---- route ----

  const DictationTextContext* text_context() const {
    // Covers both a missing context and a context without text, so callers test one pointer. It
    // points into in_ and must not outlive the input.
    return in_.context && in_.context->text ? &*in_.context->text : nullptr;
  }
  // Gives nothing for a selection that holds only blanks, so such a selection does not trigger an
  // edit. The text comes back untrimmed.
  std::optional<std::string> selected_text() const {
    const auto* t = text_context();
    if (!t || !t->selection || blank(t->selection->selected_text)) return std::nullopt;
    return t->selection->selected_text;
  }

  void route(const std::optional<std::string>& detected_language) {
    log_cleanup_text(CleanupTextEvent::Input, "dictation", in_.session_id, std::nullopt, raw_);
    const bool has_selected_text = selected_text().has_value();
    // All three conditions are needed: the local model is switched on, the dictation itself ran on
    // the local backend, and there is a non-blank selection. The last one also guarantees that
    // in_.context exists when selection_quick_edit() dereferences it.
    const bool selection_edit =
        local_llm_enabled() && in_.inference_backend == InferenceBackend::Local && has_selected_text;
    KLOG_INFO(kPostProcessingTarget, "Local dictation post-processing route selected",
              {{"session_id", in_.session_id},
               {"route", selection_edit ? "selection_quick_edit" : "cleanup"},
               {"inference_backend", backend_name(in_.inference_backend)},
               {"has_dictation_context", in_.context.has_value()},
               {"has_selected_text", has_selected_text},
               {"has_cleanup_prompt_override", !blank(in_.llm_prompt)}});
    // A true result means the closing update is already out, so cleanup must not run. With false
    // the pass goes on as if no edit had been tried.
    if (selection_edit && selection_quick_edit()) return;
    cleanup(detected_language);
  }

  // True when the edit was published; false falls back to cleanup.
  bool selection_quick_edit() {
    // Unlike quick_edit(), this shows the transcript as a provisional result, because the same
    // words become the dictated text if the edit fails.
    waiting(raw_);
    log_cleanup_text(CleanupTextEvent::Input, "dictation_selection_edit", in_.session_id, std::nullopt, raw_);
    auto r = run_quick_edit(quick_edit_request(*in_.context, raw_, in_.user_context));
    if (!r) {
      std::string text = r.error().display();
      log_cleanup_text(CleanupTextEvent::Failed, "dictation_selection_edit", in_.session_id, std::nullopt, text);
      KLOG_INFO(kPostProcessingTarget, "Selection quick edit failed; falling back to cleanup",
                {{"session_id", in_.session_id}, {"error", text}});
      // Nothing final has been published at this point and state_ has not been moved, so cleanup()
      // can still build its own updates from it.
      return false;
    }
    std::string edited = trimmed(*r);
    if (edited.empty()) {
      KLOG_INFO(kPostProcessingTarget, "Selection quick edit returned empty output; falling back to cleanup",
                {{"session_id", in_.session_id}});
      return false;
    }
    KLOG_INFO(kPostProcessingTarget, "Local dictation selection quick edit result",
              {{"session_id", in_.session_id}, {"route", "selection_quick_edit"}, {"result_len", edited.size()}});
    log_cleanup_text(CleanupTextEvent::Output, "dictation_selection_edit", in_.session_id, std::nullopt, edited);
    DictationStateUpdate u = text_update(DictationStatus::Completed);
    u.result_text = std::move(edited);
    u.raw_result_text = raw_;
    finish(std::move(u));
    return true;
  }

  // ---- cleanup ----

  std::optional<std::string> cleanup_context() const {
    // A blank field gives no context at all. Otherwise the selection, if there is one, comes
    // before the content: selection "foo" in the field " foo bar " gives "- Focused field
    // selection: foo", a line break, then "- Focused field content: foo bar".
    const auto* t = text_context();
    if (!t || lc::is_blank(t->current_value)) return std::nullopt;
    std::string out;
    if (auto sel = selected_text()) out = "- Focused field selection: " + trimmed(*sel) + "\n";
    out += "- Focused field content: " + trimmed(t->current_value);
    return out;
  }

  // Holds the sizes measured in cleanup(). They stay 0, with context kind None, when no prompt
  // could be built.
  CleanupInferenceMetrics base_metrics() const {
    CleanupInferenceMetrics m;
    m.input_chars = input_chars_;
    m.context_chars = context_chars_;
    m.prompt_chars = prompt_chars_;
    m.context_kind = context_kind_;
    m.prompt_revision = in_.llm_prompt_revision;
    return m;
  }

  void cleanup(const std::optional<std::string>& detected_language) {
    const auto context = cleanup_context();
    // The watchdog budget counts from here, so the time spent building the prompt and starting the
    // producer is part of it. The wall time next to it is used only as the timestamp of the
    // started phase.
    start_ = clock_->now();
    const auto start_wall = wall_ms();
    auto cancel = llm::make_cancel_flag();
    const auto mode = cleanup_mode(in_.llm_mode);
    // The prompt built here serves only the metrics and the debug log. The start call below
    // receives the same inputs, not this prompt.
    if (auto p = lc::build_cleanup_prompt(raw_, in_.llm_prompt, in_.llm_user_prompt, context, mode, in_.spelling)) {
      input_chars_ = lc::char_count(kavlo::trim_unicode_space(raw_));
      context_chars_ = context ? lc::char_count(*context) : 0;
      prompt_chars_ = lc::char_count(p->user_prompt);
      context_kind_ = context ? CleanupContextKind::FocusedField : CleanupContextKind::None;
      // The level is tested first because the field list copies the transcript, the context and
      // both prompts, which would be wasted work when Debug is off.
      if (kavlo::log::enabled(kPostProcessingTarget, kavlo::log::Level::Debug)) {
        std::vector<kavlo::log::Field> f{{"session_id", in_.session_id},
                                         {"llm_mode", mode ? (*mode == lc::LlmMode::OpenUrl ? "OpenUrl" : "Cleanup") : "None"},
                                         {"detected_language", detected_language.value_or("None")},
                                         {"vocabulary_hint_count", in_.hot_words.size()},
                                         {"source_text", raw_},
                                         {"cleanup_context", context.value_or("")}};
        if (!in_.hot_words.empty()) f.emplace_back("vocabulary_hints", fmt::format("{}", fmt::join(in_.hot_words, ", ")));
        f.emplace_back("system_prompt", p->system_prompt);
        f.emplace_back("user_prompt", p->user_prompt);
        kavlo::log::log(kavlo::log::Level::Debug, kPostProcessingTarget, "Local dictation cleanup debug request",
                        std::move(f));
      }
    }
    lc::CleanupInputs inputs{raw_, in_.llm_prompt, in_.llm_user_prompt, context, mode, in_.spelling};
    auto started = svc_.start_cleanup ? svc_.start_cleanup(inputs, cancel) : lc::start_cleanup_stream(inputs, cancel);
    if (auto* rx = std::get_if<llm::LlmEventReceiver>(&started)) {
      stream(*rx, cancel, start_wall);
    } else {
      // Only an Error is worth a warning. Any other outcome without a receiver is a plain skip,
      // and both cases complete with the raw transcript.
      if (auto* e = std::get_if<kavlo::Error>(&started))
        KLOG_WARN(kPostProcessingTarget, "Transcript cleanup unavailable; skipping cleanup",
                  {{"session_id", in_.session_id}, {"error", e->display()}});
      KLOG_INFO(kPostProcessingTarget, "Local dictation cleanup skipped; using raw result",
                {{"session_id", in_.session_id}, {"route", "cleanup"}, {"result_len", raw_.size()}, {"fallback", true}});
      log_cleanup_text(CleanupTextEvent::Output, "dictation", in_.session_id, std::nullopt, raw_);
      DictationStateUpdate u = text_update(DictationStatus::Completed);
      // The spelling preference applies to the result even without cleanup, while raw_result_text
      // keeps the words as recognised.
      u.result_text = lc::apply_english_spelling(in_.spelling, raw_);
      u.raw_result_text = raw_;
      finish(std::move(u));
    }
    // The producer stops once the consumer has gone.
    cancel->store(true, std::memory_order_release);
  }

  // Tells how the event loop ended. Done and Failed have published their closing update inside the
  // loop, Timeout and Closed publish it afterwards through fallback(), and Cancelled publishes
  // none.
  enum class End { Done, Failed, Timeout, Closed, Cancelled };

  void stream(llm::LlmEventReceiver& rx, const llm::CancelFlag& cancel, std::optional<uint64_t> start_wall) {
    const bool api = api_model_configured();
    // Prefixes the error labels below, so a timeout reads "api_timeout" or "local_llm_timeout" in
    // the log and in cleanup_error.
    const std::string prefix = api ? "api_" : "local_llm_";
    phase(api ? DictationLifecyclePhase::CleanupApiStarted : DictationLifecyclePhase::CleanupLocalStarted,
          base_metrics(), start_wall);
    waiting(raw_);
    // A fixed point in time: progress and partial events do not push it back, so a producer that
    // keeps sending without finishing is cut off as well.
    const auto deadline = start_ + kCleanupWatchdogBudget;
    bool first_partial = true;
    End end = End::Closed;
    for (bool going = true; going;) {
      // Tested before the deadline, so a pass that is both cancelled and overdue ends silently
      // instead of publishing the raw transcript.
      if (cancelled()) {
        end = End::Cancelled;
        break;
      }
      const auto now = clock_->now();
      if (now >= deadline) {
        end = End::Timeout;
        break;
      }
      // Waits at most 10 ms at a time so that a cancel is noticed soon even when no event arrives.
      // Close to the deadline the wait shrinks: with 4 ms left it waits 4 ms.
      const auto slice = std::min<kavlo::Clock::Duration>(deadline - now, std::chrono::milliseconds(10));
      auto ev = rx.recv_timeout(slice);
      if (!ev) {
        // A wait that merely ran out goes round the loop again. A disconnect means that no final
        // or error event can follow, so the loop ends.
        if (ev.error() == kavlo::RecvError::Disconnected) {
          end = End::Closed;
          break;
        }
        continue;
      }
      if (auto* p = std::get_if<llm::LlmProgress>(&*ev)) {
        progress(*p);
      } else if (auto* part = std::get_if<llm::LlmPartial>(&*ev)) {
        // The exchange returns true for the first partial only, so this phase is published once
        // however many partials arrive.
        if (std::exchange(first_partial, false)) phase(DictationLifecyclePhase::CleanupFirstPartial, std::nullopt, wall_ms());
        DictationStateUpdate u = text_update(DictationStatus::Waiting);
        u.cleanup_is_final = false;
        // The result stays the raw transcript while cleanup is running; the growing cleaned text
        // goes into cleanup_text, marked as not final.
        u.result_text = raw_;
        u.raw_result_text = raw_;
        u.cleanup_text = lc::apply_english_spelling(in_.spelling, part->text);
        publish_(std::move(u));
      } else if (auto* f = std::get_if<llm::LlmFinal>(&*ev)) {
        done(*f);
        end = End::Done;
        going = false;
      } else if (auto* e = std::get_if<llm::LlmError>(&*ev)) {
        KLOG_WARN(kPostProcessingTarget, "Local dictation cleanup failed",
                  {{"session_id", in_.session_id}, {"route", "cleanup"}, {"error", e->message},
                   {"raw_result_len", raw_.size()}});
        fallback(e->message);
        end = End::Failed;
        going = false;
      }
    }
    switch (end) {
      case End::Timeout: {
        // Asks the producer to stop before the logging and the fallback, so it does not keep
        // working on output that is no longer read.
        cancel->store(true, std::memory_order_release);
        const std::string label = prefix + "timeout";
        KLOG_WARN(kPostProcessingTarget, "Local dictation cleanup watchdog timed out; using raw transcript",
                  {{"session_id", in_.session_id}, {"failure_stage", "llm_worker"}, {"error_code", label},
                   {"elapsed_ms", elapsed_ms(start_)}, {"timeout_ms", kCleanupWatchdogBudget.count()}});
        fallback(label);
        break;
      }
      case End::Closed: {
        const std::string label = prefix + "stream_closed";
        KLOG_WARN(kPostProcessingTarget,
                  "Local dictation cleanup stream closed without a terminal event; using raw transcript",
                  {{"session_id", in_.session_id}, {"failure_stage", "llm_worker"}, {"error_code", label},
                   {"elapsed_ms", elapsed_ms(start_)}});
        fallback(label);
        break;
      }
      case End::Cancelled:
        KLOG_INFO(kPostProcessingTarget, "Local dictation cleanup cancelled",
                  {{"session_id", in_.session_id}, {"elapsed_ms", elapsed_ms(start_)}});
        break;
      case End::Done:
      case End::Failed:
        break;
    }
    // Lets go of this receiver as soon as reading is over, without waiting for the caller to leave
    // its own scope.
    rx = llm::LlmEventReceiver();
  }

  void progress(const llm::LlmProgress& p) {
    std::optional<CleanupInferenceMetrics> m;
    DictationLifecyclePhase ph = DictationLifecyclePhase::CleanupWorkerDequeued;
    switch (p.milestone) {
      case llm::LlmMilestone::WorkerDequeued: ph = DictationLifecyclePhase::CleanupWorkerDequeued; break;
      case llm::LlmMilestone::ModelReady:
        // At this point only the loading of the model is known, so the sizes from base_metrics()
        // are left out. They go out with the prompt milestone below.
        ph = DictationLifecyclePhase::CleanupModelReady;
        m.emplace();
        m->model_load_state = p.model_load_state == llm::ModelLoadState::LoadedForRequest
                                  ? ModelLoadState::LoadedForRequest
                                  : ModelLoadState::AlreadyLoaded;
        m->model_load_ms = p.model_load_ms;
        m->prompt_revision = in_.llm_prompt_revision;
        break;
      case llm::LlmMilestone::PromptPrepared:
        ph = DictationLifecyclePhase::CleanupPromptPrepared;
        m = base_metrics();
        m->prompt_tokens = p.prompt_tokens;
        m->reused_prompt_tokens = p.reused_prompt_tokens;
        m->max_tokens = p.max_tokens;
        m->context_window_tokens = p.context_window_tokens;
        break;
      case llm::LlmMilestone::PrefillCompleted: ph = DictationLifecyclePhase::CleanupPrefillCompleted; break;
      case llm::LlmMilestone::FirstTokenGenerated: ph = DictationLifecyclePhase::CleanupFirstTokenGenerated; break;
    }
    phase(ph, std::move(m), wall_ms());
  }

  void done(const llm::LlmFinal& f) {
    // Published before the closing update, so a listener sees the phase end before the result
    // arrives. fallback() keeps the same order.
    phase(DictationLifecyclePhase::CleanupCompleted, std::nullopt, wall_ms());
    std::string cleaned = trimmed(f.text);
    const bool guard = svc_.language_guard_enabled ? svc_.language_guard_enabled() : lc::cleanup_language_guard_enabled();
    std::string chosen = cleaned;
    // Decides between the cleaned text and the raw transcript. Empty output or a changed language
    // selects raw_, yet the update still counts as a completed cleanup and carries no
    // cleanup_error.
    switch (lc::detect_text_language(raw_, cleaned, guard, in_.llm_prompt, in_.llm_user_prompt,
                                     cleanup_mode(in_.llm_mode))) {
      case lc::CleanupLanguageVerdict::Keep: break;
      case lc::CleanupLanguageVerdict::EmptyOutput: chosen = raw_; break;
      case lc::CleanupLanguageVerdict::LanguageChanged: {
        auto [raw_label, cleaned_label] = lc::cleanup_language_labels(raw_, cleaned);
        KLOG_WARN(kPostProcessingTarget, "Local dictation cleanup changed the source language; keeping raw transcript",
                  {{"session_id", in_.session_id}, {"failure_stage", "cleanup_language_guard"},
                   {"raw_lang", raw_label.first}, {"raw_script", raw_label.second},
                   {"cleaned_lang", cleaned_label.first}, {"cleaned_script", cleaned_label.second},
                   {"input_chars", lc::char_count(raw_)}, {"output_chars", lc::char_count(cleaned)}});
        chosen = raw_;
        break;
      }
    }
    // Applied after the choice, so a transcript kept by the guard gets the same spelling treatment
    // as cleaned text.
    std::string final_text = lc::apply_english_spelling(in_.spelling, chosen);
    KLOG_DEBUG(kPostProcessingTarget, "Local dictation cleanup debug result",
               {{"session_id", in_.session_id}, {"route", "cleanup"}, {"source_text", raw_}, {"cleaned_text", final_text}});
    log_cleanup_text(CleanupTextEvent::Output, "dictation", in_.session_id, std::nullopt, final_text);
    DictationStateUpdate u = text_update(DictationStatus::Completed);
    u.cleanup_is_final = true;
    // Copied here because the same string is moved into cleanup_text two lines further down; the
    // order of the two must stay.
    u.result_text = final_text;
    u.raw_result_text = raw_;
    u.cleanup_text = std::move(final_text);
    CleanupInferenceMetrics m = base_metrics();
    m.prompt_tokens = f.prompt_tokens;
    m.generated_tokens = f.generated_tokens;
    m.reused_prompt_tokens = f.reused_prompt_tokens;
    m.model_load_ms = f.model_load_ms;
    m.max_tokens = f.max_tokens;
    m.context_window_tokens = f.context_window_tokens;
    // An unknown load state is left unset instead of being reported as already loaded.
    if (f.model_load_state)
      m.model_load_state = *f.model_load_state == llm::ModelLoadState::LoadedForRequest ? ModelLoadState::LoadedForRequest
                                                                                        : ModelLoadState::AlreadyLoaded;
    u.cleanup_inference_metrics = std::move(m);
    finish(std::move(u));
  }

  void fallback(const std::string& failure) {
    // The phase closes the cleanup that was announced as started, so it is sent after a failure
    // too.
    phase(DictationLifecyclePhase::CleanupCompleted, std::nullopt, wall_ms());
    log_cleanup_text(CleanupTextEvent::Failed, "dictation", in_.session_id, std::nullopt, failure);
    DictationStateUpdate u = text_update(DictationStatus::Completed);
    u.cleanup_is_final = true;
    u.result_text = lc::apply_english_spelling(in_.spelling, raw_);
    u.raw_result_text = raw_;
    // The status remains Completed because the user still gets usable text. This field is what
    // sets the update apart from a successful cleanup.
    u.cleanup_error = failure;
    finish(std::move(u));
  }

  // These three are references, so the object must not outlive the call that supplied them. It
  // exists only as a temporary inside run_local_post_processing.
  const LocalPostProcessingInput& in_;
  const DictationUpdateSink& publish_;
  const PostProcessingServices& svc_;
  kavlo::Clock* clock_;
  TranscriptState state_;
  std::string raw_;
  kavlo::Clock::TimePoint start_{};
  uint64_t input_chars_ = 0, context_chars_ = 0, prompt_chars_ = 0;
  CleanupContextKind context_kind_ = CleanupContextKind::None;
};

}  // namespace

DictationUpdateSink publish_to_registry(SessionRegistry registry) {
  // The callback owns the registry handle it was given, so it can be stored and called after this
  // function has returned.
  return [registry = std::move(registry)](DictationStateUpdate u) {
    session_registry_apply_dictation_update(registry, std::move(u));
  };
}

void publish_lifecycle_phase(const DictationUpdateSink& publish, const std::string& session_id, uint64_t generation,
                             DictationLifecyclePhase phase, std::optional<CleanupInferenceMetrics> metrics,
                             std::optional<uint64_t> timestamp_ms) {
  DictationStateUpdate u = lifecycle_phase_update(session_id, generation, phase, timestamp_ms);
  u.cleanup_inference_metrics = std::move(metrics);
  publish(std::move(u));
}

voice_engine::llm_cleanup::QuickEditRequest quick_edit_request(const DictationContext& context, std::string instruction,
                                                               const std::optional<UserContext>& user_context) {
  lc::QuickEditRequest r;
  // Every context type other than ActionItem yields false here, so the request does not tell the
  // others apart.
  r.context.action_item = context.type == DictationContextType::ActionItem;
  if (context.text) {
    lc::QuickEditTextContext t;
    t.current_value = context.text->current_value;
    if (const auto& s = context.text->selection)
      t.selection = lc::QuickEditSelection{s->selected_text, s->before_cursor, s->after_cursor};
    r.context.text = std::move(t);
  }
  // An absent value counts as not editing a wiki.
  r.context.is_editing_wiki = context.is_editing_wiki.value_or(false);
  r.context.wiki_person_name = context.wiki_person_name;
  r.instruction = std::move(instruction);
  if (user_context) r.user_context = lc::QuickEditUserContext{user_context->user_name, user_context->timezone};
  return r;
}

void run_local_post_processing(const LocalPostProcessingInput& input, const DictationUpdateSink& publish,
                               TranscriptState state, std::string raw, std::optional<std::string> error,
                               std::optional<std::string> detected_language, const PostProcessingServices& services) {
  PostProcessing(input, publish, services, std::move(state), std::move(raw)).run(std::move(error), detected_language);
}

}  // namespace vantro::session_runtime
