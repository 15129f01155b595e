// A StreamDictation service for tests on the loopback test server: it keeps
// each session's audio across calls (so resumed streams continue), answers
// every audio chunk with a delta holding one final transcript "w{seq}",
// and the end of stream with a result over all the audio it has. Calls can
// be dropped after a number of audio chunks, and a resume can be refused
// as expired.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "ostrel_test_server.hpp"
#include "vantro/ostrel/v1/ostrel.pb.h"

namespace vantro::session_runtime::testing {

namespace v1 = ::vantro::ostrel::v1;
using backend::testing::ReceivedCall;
using backend::testing::StreamWriter;

class FakeDictationService {
 public:
  struct Session {
    std::map<uint64_t, std::string> audio;
    int calls = 0;
  };
  // Called with (call index of the session, audio chunks seen in this call):
  // true drops the call now with UNAVAILABLE.
  std::function<bool(int call, int chunks_in_call)> drop;
  // Called with the call index of the session: true drops the call right
  // after its init state is written, before any chunk is answered.
  std::function<bool(int call)> drop_after_init;
  // Resume starts answered NOT_FOUND (with these trailers) while positive.
  std::atomic<int> expire_resumes{0};
  std::multimap<std::string, std::string> expire_trailers{{"dictation-resume-state", "missing"},
                                                          {"x-vantro-fresh-replay-allowed", "true"}};
  // The result leaves out the last this many seconds of audio.
  double result_shortfall_seconds = 0;

  void install(backend::testing::OstrelTestServer& server) {
    server.on_stream("StreamDictation", [this] { return std::make_shared<Call>(this); });
  }
  int calls_of(const std::string& id) {
    std::lock_guard lk(mu);
    return sessions[id].calls;
  }
  std::map<uint64_t, std::string> audio_of(const std::string& id) {
    std::lock_guard lk(mu);
    return sessions[id].audio;
  }
  std::atomic<int> resumes{0}, fresh_starts{0};

  static std::string word(uint64_t seq) { return fmt::format("w{}", seq); }

 private:
  struct Call : backend::testing::StreamHandler {
    explicit Call(FakeDictationService* s) : svc(s) {}
    FakeDictationService* svc;
    std::string id;
    int call_index = 0;
    int chunks = 0;
    bool dead = false;

    v1::StreamState state_of(const Session& s, bool all_final) {
      v1::StreamState st;
      uint64_t samples = 0;
      for (auto& [seq, pcm] : s.audio) {
        auto* t = st.add_transcripts();
        t->set_uuid(fmt::format("u{:06}", seq));
        t->set_text(word(seq));
        t->set_start_time(static_cast<double>(samples) / 16000.0);
        samples += pcm.size() / 2;
        t->set_end_time(static_cast<double>(samples) / 16000.0);
        t->set_is_final(all_final);
        st.set_sequence_id(seq);
      }
      st.set_audio_time(static_cast<double>(samples) / 16000.0);
      return st;
    }

    void on_request(const ReceivedCall&, const std::string& bytes, StreamWriter& out) override {
      if (dead) return;
      v1::DictationRequest req;
      if (!req.ParseFromString(bytes)) return;
      std::lock_guard lk(svc->mu);
      if (req.has_start()) {
        id = req.start().session_id();
        auto& s = svc->sessions[id];
        call_index = s.calls++;
        if (req.start().resume()) {
          ++svc->resumes;
          if (svc->expire_resumes > 0) {
            --svc->expire_resumes;
            svc->sessions.erase(id);
            dead = true;
            out.finish(5, "resume state expired", svc->expire_trailers);
            return;
          }
        } else {
          ++svc->fresh_starts;
          s.audio.clear();
        }
        v1::DictationResponse r;
        *r.mutable_init_state()->mutable_state() = state_of(svc->sessions[id], false);
        out.write(r.SerializeAsString());
        if (svc->drop_after_init && svc->drop_after_init(call_index)) {
          dead = true;
          out.finish(14, "dropped by test");
        }
        return;
      }
      auto& s = svc->sessions[id];
      if (req.has_audio_chunk()) {
        const uint64_t seq = req.audio_chunk().sequence();
        s.audio.emplace(seq, req.audio_chunk().audio());
        ++chunks;
        if (svc->drop && svc->drop(call_index, chunks)) {
          dead = true;
          out.finish(14, "dropped by test");
          return;
        }
        v1::DictationResponse r;
        auto* d = r.mutable_delta();
        d->set_sequence_id(seq);
        auto st = state_of(s, true);
        d->set_audio_time(st.audio_time());
        for (auto& t : st.transcripts())
          if (t.uuid() == fmt::format("u{:06}", seq)) *d->add_transcript_upserts() = t;
        out.write(r.SerializeAsString());
        return;
      }
      if (req.has_end_of_stream()) {
        v1::DictationResponse r;
        auto st = state_of(s, true);
        st.set_audio_time(std::max(0.0, st.audio_time() - svc->result_shortfall_seconds));
        std::string text;
        for (auto& t : st.transcripts()) text += (text.empty() ? "" : " ") + t.text();
        r.mutable_result()->set_text(text);
        *r.mutable_result()->mutable_state() = st;
        out.write(r.SerializeAsString());
        out.finish(0);
        dead = true;
      }
    }
    void on_requests_done(const ReceivedCall&, bool, StreamWriter& out) override {
      if (!dead) out.finish(0);
    }
  };

  std::mutex mu;
  std::map<std::string, Session> sessions;
};

}  // namespace vantro::session_runtime::testing
