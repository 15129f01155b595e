/*
 * Converts between the runtime's own types and the protobuf messages exchanged with the backend.
 * Outgoing requests are assembled by builder functions that share the small context, list and
 * metadata converters, and encode_message serializes a finished message. Incoming bytes go through
 * decode_message, which walks them by descriptor before parsing so that an error can name the
 * field. The remaining helpers read replies: they map wire numbers to enums, pick result text and
 * interpret trailers. The functions keep no state between calls.
 */
#include "vantro/session_runtime/backend/messages.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "kavlo/base/utf8.hpp"
#include "vantro/session_runtime/types/text.hpp"

namespace vantro::session_runtime::backend {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using WFL = google::protobuf::internal::WireFormatLite;

WFL::WireType expected_wire_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return WFL::WIRETYPE_FIXED64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return WFL::WIRETYPE_FIXED32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return WFL::WIRETYPE_LENGTH_DELIMITED;
    case FieldDescriptor::TYPE_GROUP: return WFL::WIRETYPE_START_GROUP;
    // The varint default covers the integer types that are not fixed width, as well as bool and
    // enum.
    default: return WFL::WIRETYPE_VARINT;
  }
}

// Moves past one value whose tag has already been read, and returns false when the input ends too
// soon. Group wire types are not skipped, so meeting one ends the walk in find_problem with an
// error.
bool skip_value(CodedInputStream& in, WFL::WireType wt) {
  uint64_t v64;
  uint32_t v32;
  switch (wt) {
    case WFL::WIRETYPE_VARINT: return in.ReadVarint64(&v64);
    case WFL::WIRETYPE_FIXED64: return in.ReadLittleEndian64(&v64);
    case WFL::WIRETYPE_FIXED32: return in.ReadLittleEndian32(&v32);
    case WFL::WIRETYPE_LENGTH_DELIMITED: {
      if (!in.ReadVarint32(&v32)) return false;
      return in.Skip(static_cast<int>(v32));
    }
    default: return false;
  }
}

// Walks `bytes` as a `d` and describes the first problem, or returns none.
// protobuf's parser only says that something failed; this names where.
std::optional<std::string> find_problem(const Descriptor* d, std::string_view bytes, const std::string& path,
                                        int depth) {
  // Each nested message adds one level of recursion, so this limit bounds the stack that input
  // bytes can make the walk use.
  if (depth > 64) return path + ": nesting too deep";
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  // Counts how often each field number has occurred in this message, which gives repeated fields
  // their index in the path. A cut-off people_id in the second label is reported as "field
  // labels[1].people_id: truncated".
  std::map<int, int> counts;
  while (true) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) {
      // ReadTag returns 0 at the end of the input as well as for a bad tag; bytes still unread
      // point to the latter.
      if (in.CurrentPosition() < static_cast<int>(bytes.size()))
        return (path.empty() ? std::string("message") : path) + ": field number 0";
      return std::nullopt;
    }
    const int number = static_cast<int>(WFL::GetTagFieldNumber(tag));
    const auto wt = WFL::GetTagWireType(tag);
    const FieldDescriptor* f = d->FindFieldByNumber(number);
    if (!f) {
      // Unknown fields are stepped over, not rejected, so a peer may send fields this schema
      // lacks.
      if (!skip_value(in, wt)) return fmt::format("{}field {}: truncated or malformed unknown field", path.empty() ? "" : path + ".", number);
      continue;
    }
    std::string fpath = (path.empty() ? "" : path + ".") + f->name();
    if (f->is_repeated()) fpath += fmt::format("[{}]", counts[number]++);
    const auto want = expected_wire_type(f);
    // Repeated scalars may arrive packed into one length-delimited block or as single values, and
    // both are accepted. The contents of a packed block are not examined here; that is left to the
    // real parse in decode_message.
    const bool packed_ok = f->is_repeated() && f->is_packable() && wt == WFL::WIRETYPE_LENGTH_DELIMITED;
    if (wt != want && !packed_ok) return "field " + fpath + ": wrong wire type";
    if (wt == WFL::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t len;
      if (!in.ReadVarint32(&len)) return "field " + fpath + ": truncated";
      std::string body;
      if (!in.ReadString(&body, static_cast<int>(len))) return "field " + fpath + ": truncated";
      if (f->type() == FieldDescriptor::TYPE_STRING && !kavlo::is_valid_utf8(body))
        return "field " + fpath + ": invalid UTF-8";
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        // The nested body is walked as a message of its own, with the path so far as prefix, and
        // the first problem found ends the whole walk.
        if (auto p = find_problem(f->message_type(), body, fpath, depth + 1)) return p;
      }
    } else if (!skip_value(in, wt)) {
      return "field " + fpath + ": truncated";
    }
  }
}

// An absent list and an empty one both leave the field empty, so the receiver cannot tell them
// apart.
void set_list(google::protobuf::RepeatedPtrField<std::string>* out, const std::optional<std::vector<std::string>>& in) {
  if (!in) return;
  for (const auto& s : *in) *out->Add() = s;
}

}  // namespace

std::string encode_message(const google::protobuf::Message& m) {
  std::string out;
  {
    // Both streams must be destroyed before out is returned. They reserve buffer space ahead of
    // what is written, and their destructors trim the string to its real length.
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    // Map fields, such as those in the metadata Struct, otherwise have no fixed order; this
    // setting sorts their keys so that equal messages give equal bytes within one build.
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

kavlo::Status decode_message(std::string_view bytes, google::protobuf::Message& out) {
  const Descriptor* d = out.GetDescriptor();
  // The walk comes first because its message names the field. The parse after it still decides,
  // and out is left untouched when the walk finds a problem.
  if (auto p = find_problem(d, bytes, "", 0))
    return kavlo::failf("failed to decode {}: {}", d->full_name(), *p);
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return kavlo::failf("failed to decode {}", d->full_name());
  return {};
}

google::protobuf::Struct metadata_struct(const TextMap& otel_carrier) {
  google::protobuf::Struct s;
  for (const auto& [k, v] : otel_carrier) (*s.mutable_fields())[k].set_string_value(v);
  return s;
}

// Absent values are sent as empty strings, so the wire does not distinguish unset from empty.
v1::UserContext user_context_to_wire(const UserContext& c) {
  v1::UserContext w;
  w.set_user_name(c.user_name.value_or(""));
  w.set_local_date(c.local_date.value_or(""));
  w.set_local_time(c.local_time.value_or(""));
  w.set_timezone(c.timezone.value_or(""));
  return w;
}

v1::DictationContext dictation_context_to_wire(const DictationContext& c) {
  v1::DictationContext w;
  // Text is withheld for action items even when the context holds some.
  if (c.text && c.type != DictationContextType::ActionItem) {
    auto* t = w.mutable_text();
    t->set_current_value(c.text->current_value);
    if (c.text->selection) {
      auto* sel = t->mutable_selection();
      sel->set_selected_text(c.text->selection->selected_text.value_or(""));
      sel->set_before_cursor(c.text->selection->before_cursor.value_or(""));
      sel->set_after_cursor(c.text->selection->after_cursor.value_or(""));
    }
  }
  w.set_is_editing_wiki(c.is_editing_wiki.value_or(false));
  w.set_wiki_person_name(c.wiki_person_name.value_or(""));
  // Going through unsigned types keeps the low 32 bits instead of failing on large values:
  // 4294967301 is sent as 5.
  w.set_version(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(c.version.value_or(0)))));
  return w;
}

// An absent mode and every mode other than QuickEdit are sent as 1.
int32_t dictation_mode_to_wire(std::optional<DictationMode> mode) {
  return mode == DictationMode::QuickEdit ? 2 : 1;
}

v1::DictationStart dictation_start(const std::string& session_id, const DictationConfig& config,
                                   const TextMap& otel_carrier, bool resume) {
  v1::DictationStart s;
  s.set_session_id(session_id);
  set_list(s.mutable_languages(), config.languages);
  s.set_mode(dictation_mode_to_wire(config.mode));
  if (config.context) *s.mutable_context() = dictation_context_to_wire(*config.context);
  if (config.user_context) *s.mutable_user_context() = user_context_to_wire(*config.user_context);
  set_list(s.mutable_hot_words(), config.hot_words);
  s.set_enable_resumption(config.enable_resumption);
  // Resuming needs the caller's request and enabled resumption, and streaming must not be
  // explicitly off. An unset streaming option compares unequal to false, so it does not block
  // resuming.
  s.set_resume(resume && config.enable_resumption && config.streaming != false);
  *s.mutable_metadata() = metadata_struct(otel_carrier);
  // Set only when configured, so that an unset option stays unset in the message instead of
  // becoming false.
  if (config.streaming) s.set_streaming(*config.streaming);
  return s;
}

v1::MeetingStart meeting_start(const std::string& session_id, std::string_view app_user_id,
                               const MeetingConfig& config, const TextMap& otel_carrier, bool resume) {
  v1::MeetingStart s;
  s.set_session_id(session_id);
  s.set_app_user_id(std::string(trim_whitespace(app_user_id)));
  s.set_user_people_id(config.user_people_id.value_or(""));
  s.set_resume(resume);
  set_list(s.mutable_languages(), config.languages);
  set_list(s.mutable_hot_words(), config.hot_words);
  *s.mutable_metadata() = metadata_struct(otel_carrier);
  s.set_meeting_flag_8(false);
  return s;
}

// Of the dictation config, only languages, mode, user context and hot words are used here; the
// dictation context and the streaming and resumption options are not read.
v1::OneshotDictationStart oneshot_dictation_start(const std::string& session_id, const DictationConfig& config,
                                                  const TextMap& otel_carrier, bool force_rerun,
                                                  uint64_t total_bytes, bool fast_path, uint64_t total_samples) {
  v1::OneshotDictationStart s;
  s.set_session_id(session_id);
  set_list(s.mutable_languages(), config.languages);
  s.set_mode(dictation_mode_to_wire(config.mode));
  if (config.user_context) *s.mutable_user_context() = user_context_to_wire(*config.user_context);
  set_list(s.mutable_hot_words(), config.hot_words);
  *s.mutable_metadata() = metadata_struct(otel_carrier);
  s.set_force_rerun(force_rerun);
  s.set_total_bytes(total_bytes);
  s.set_fast_path(fast_path);
  s.set_total_samples(total_samples);
  return s;
}

v1::OneshotMeetingStart oneshot_meeting_start(const std::string& session_id, std::string_view app_user_id,
                                              const MeetingConfig& config, const TextMap& otel_carrier,
                                              bool force_rerun, uint64_t total_bytes) {
  v1::OneshotMeetingStart s;
  s.set_session_id(session_id);
  s.set_app_user_id(std::string(trim_whitespace(app_user_id)));
  s.set_user_people_id(config.user_people_id.value_or(""));
  set_list(s.mutable_languages(), config.languages);
  set_list(s.mutable_hot_words(), config.hot_words);
  *s.mutable_metadata() = metadata_struct(otel_carrier);
  s.set_force_rerun(force_rerun);
  s.set_total_bytes(total_bytes);
  return s;
}

v1::LabelPeopleRequest label_people_request(const LabelPeople& call) {
  v1::LabelPeopleRequest r;
  r.set_session_id(call.session_id);
  r.set_app_user_id(std::string(trim_whitespace(call.auth_context.app_user_id)));
  for (const auto& l : call.labels) {
    auto* w = r.add_labels();
    w->set_people_id(l.people_id);
    w->set_speaker_id(l.speaker_id);
  }
  return r;
}

v1::PingRequest ping_request() {
  v1::PingRequest r;
  r.set_ping("ping");
  return r;
}

// Wire values 0 to 5 are cast directly, so the enum's numbering must match the wire. Anything
// else, such as 6 or -1, becomes Unspecified.
JobStatus job_status_from_wire(int32_t v) { return v >= 0 && v <= 5 ? static_cast<JobStatus>(v) : JobStatus::Unspecified; }
// Depends on the numeric order of JobStatus: values from 3 up count as finished, so a new
// unfinished state must not be numbered there.
bool job_finished(JobStatus s) { return static_cast<uint8_t>(s) >= 3; }

CompletionStatus completion_status_from_wire(int32_t v) {
  return v >= 0 && v <= 2 ? static_cast<CompletionStatus>(v) : CompletionStatus::Unspecified;
}

TranscriptTrack track_from_wire(int32_t v) {
  switch (v) {
    case 1: return TranscriptTrack::Microphone;
    case 2: return TranscriptTrack::System;
    default: return TranscriptTrack::Unspecified;
  }
}

double latest_transcript_end_time(const std::vector<Transcript>& transcripts) {
  double best = 0.0;
  for (const auto& t : transcripts)
    if (std::isfinite(t.end_time) && t.end_time >= 0.0) best = std::max(best, t.end_time);
  return best;
}

// Works as an iterator: pos is moved past the word returned, so the next call continues after it.
// The keys in known must be lowercase. This function does not add to known, so a word listed twice
// is returned twice unless the caller records it in between.
std::optional<std::string> next_new_hot_word(const std::vector<std::string>& words, std::size_t& pos,
                                             const std::set<std::string>& known) {
  while (pos < words.size()) {
    std::string_view t = trim_whitespace(words[pos++]);
    if (t.empty()) continue;
    std::string lower(t);
    // The cast to unsigned char is required, since tolower is undefined for negative char values,
    // which bytes of non-ASCII text can be.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (known.count(lower)) continue;
    // The word is returned trimmed but in its original case; the lowercase copy serves only for
    // the lookup.
    return std::string(t);
  }
  return std::nullopt;
}

ResumeStatusMetadata read_resume_status_metadata(const std::multimap<std::string, std::string>& trailers) {
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = trailers.find(key);
    if (it == trailers.end()) return std::nullopt;
    // A value with bytes outside tab and printable ASCII is treated as if the trailer were absent.
    for (unsigned char c : it->second)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return it->second;
  };
  ResumeStatusMetadata out;
  out.resume_state_missing = value("dictation-resume-state") == "missing";
  // The replay permission is read only once the resume state is reported missing; on its own it
  // has no effect.
  if (out.resume_state_missing) out.fresh_replay_allowed = value("x-vantro-fresh-replay-allowed") == "true";
  return out;
}

// Presence decides, not content: a text field that is set but empty still wins over the alternate
// text.
std::optional<std::string> dictation_result_text(const v1::DictationResult& r) {
  if (r.has_text()) return r.text();
  if (r.has_alternate_text()) return r.alternate_text();
  return std::nullopt;
}

}  // namespace vantro::session_runtime::backend
