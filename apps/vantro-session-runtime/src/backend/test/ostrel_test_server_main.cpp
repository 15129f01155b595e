// The loopback test server as a program, for the addon's node tests.
//
//   ostrel_test_server [--port N] [--fail METHOD CODE MESSAGE]... [--dictation] [--drop-after N] [--meeting]
//                      [--silent | --refuse-tokens | --drop-streams] [--hang METHOD]...
//
// --dictation serves StreamDictation with the fake dictation service (each
// audio chunk becomes the word "w{seq}"; --drop-after N drops each
// session's first stream after N chunks) and the oneshot calls: no prior
// upload, and a fast-path answer naming the bytes and samples received.
// --meeting answers StreamMeeting like the service: an Init, one transcript
// per audio chunk, the result after end_of_stream.
//
// Backends that misbehave on every call: --silent accepts every call and
// never answers it (the call ends when the client gives it up);
// --refuse-tokens answers every call UNAUTHENTICATED; --drop-streams answers
// each stream's start with its Init and drops the stream at its first
// audio chunk (UNAVAILABLE). --hang METHOD leaves that single-answer method
// unanswered (for example Ping, with --dictation or --meeting).
//
// Prints {"port": N} once listening, then one JSON line per call it served
// ({"method", "token", "request"}); exits when its standard
// input closes.
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_dictation_service.hpp"
#include "ostrel_test_server.hpp"
#include "vantro/ostrel/v1/ostrel.pb.h"

using namespace vantro::session_runtime::backend::testing;

namespace {
namespace v1 = ::vantro::ostrel::v1;

// StreamMeeting as the service answers it: an Init, one transcript per
// audio chunk, the result after end_of_stream.
struct MeetingService : StreamHandler {
  std::size_t chunks = 0;
  void on_request(const ReceivedCall&, const std::string& raw, StreamWriter& out) override {
    v1::MeetingRequest req;
    if (!req.ParseFromString(raw)) return;
    v1::MeetingResponse resp;
    if (req.has_start()) {
      resp.mutable_init()->mutable_state();
    } else if (req.has_audio_chunk()) {
      const uint64_t seq = req.audio_chunk().sequence();
      ++chunks;
      auto* d = resp.mutable_delta();
      d->set_sequence_id(seq);
      d->set_audio_time(double(seq + 1) * 0.128);
      auto* t = d->add_transcript_upserts();
      t->set_uuid("chunk-" + std::to_string(seq));
      t->set_text("words " + std::to_string(seq));
      t->set_start_time(double(seq) * 0.128);
      t->set_end_time(double(seq + 1) * 0.128);
    } else if (req.has_end_of_stream()) {
      auto* res = resp.mutable_result();
      res->set_audio_time(double(chunks) * 0.128);
      res->set_received_audio_time(double(chunks) * 0.128);
      res->set_completion_status(1);
      out.write(resp.SerializeAsString());
      out.finish(0);
      return;
    } else {
      return;
    }
    out.write(resp.SerializeAsString());
  }
  void on_requests_done(const ReceivedCall&, bool, StreamWriter& out) override { out.finish(0); }
};

// A stream that is read and never answered.
struct SilentStream : StreamHandler {
  void on_request(const ReceivedCall&, const std::string&, StreamWriter&) override {}
  void on_requests_done(const ReceivedCall&, bool, StreamWriter&) override {}
};

struct RefusingStream : StreamHandler {
  void on_request(const ReceivedCall&, const std::string&, StreamWriter& out) override {
    out.finish(16, "token refused by test server");
  }
  void on_requests_done(const ReceivedCall&, bool, StreamWriter& out) override {
    out.finish(16, "token refused by test server");
  }
};

// The Init, then the drop at the first audio chunk (of either stream).
template <typename Req, typename Resp>
struct DroppingStream : StreamHandler {
  void on_request(const ReceivedCall&, const std::string& raw, StreamWriter& out) override {
    Req req;
    if (!req.ParseFromString(raw)) return;
    if (req.has_start()) {
      Resp resp;
      if constexpr (std::is_same_v<Resp, v1::DictationResponse>)
        resp.mutable_init_state()->mutable_state();
      else
        resp.mutable_init()->mutable_state();
      out.write(resp.SerializeAsString());
    } else if (req.has_audio_chunk()) {
      out.finish(14, "stream dropped by test server");
    }
  }
  void on_requests_done(const ReceivedCall&, bool, StreamWriter& out) override {
    out.finish(14, "stream dropped by test server");
  }
};

std::string request_json(const ReceivedCall& c) {
  namespace v1 = ::vantro::ostrel::v1;
  const std::string first = c.requests.empty() ? std::string() : c.requests.front();
  std::string out = "null";
  auto dump = [&](google::protobuf::Message& m) {
    if (!m.ParseFromString(first)) return;
    google::protobuf::util::JsonPrintOptions o;
    o.preserve_proto_field_names = true;
    o.always_print_primitive_fields = true;
    out.clear();
    (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  };
  if (c.method.ends_with("/LabelPeople")) {
    v1::LabelPeopleRequest m;
    dump(m);
  } else if (c.method.ends_with("/ResetOneshotMeetingUpload")) {
    v1::ResetOneshotMeetingUploadRequest m;
    dump(m);
  }
  return out;
}

// Calls end on several server threads: each record goes out as one whole
// line under a lock, so two records never share a line.
void write_line(const nlohmann::json& j) {
  static std::mutex mu;
  const std::string line = j.dump() + "\n";
  std::lock_guard lk(mu);
  std::cout << line << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  OstrelTestServer::Options opts;
  std::vector<std::tuple<std::string, int, std::string>> failures;
  bool dictation = false;
  int drop_after = 0;
  bool meeting = false;
  std::string misbehaviour;
  std::vector<std::string> hung;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) opts.port = std::atoi(argv[++i]);
    else if (a == "--silent" || a == "--refuse-tokens" || a == "--drop-streams") misbehaviour = a;
    else if (a == "--hang" && i + 1 < argc) hung.push_back(argv[++i]);
    else if (a == "--dictation") dictation = true;
    else if (a == "--meeting") meeting = true;
    else if (a == "--drop-after" && i + 1 < argc) drop_after = std::atoi(argv[++i]);
    else if (a == "--fail" && i + 3 < argc) {
      failures.emplace_back(argv[i + 1], std::atoi(argv[i + 2]), argv[i + 3]);
      i += 3;
    }
  }
  auto server = OstrelTestServer::start(opts);
  if (!server) {
    std::fprintf(stderr, "could not listen\n");
    return 1;
  }
  vantro::session_runtime::testing::FakeDictationService service;
  if (dictation) {
    namespace v1 = ::vantro::ostrel::v1;
    if (drop_after > 0)
      service.drop = [drop_after](int call, int chunks) { return call == 0 && chunks == drop_after; };
    service.install(*server);
    server->on("GetOneshotDictationUploadState", [](const ReceivedCall&) {
      Reply r;
      r.responses.push_back(v1::GetOneshotDictationUploadStateResponse{}.SerializeAsString());
      return r;
    });
    server->on("SubmitOneshotDictation", [](const ReceivedCall& c) {
      uint64_t bytes = 0, samples = 0;
      for (auto& raw : c.requests) {
        v1::SubmitOneshotDictationRequest q;
        q.ParseFromString(raw);
        if (q.has_start()) samples = q.start().total_samples();
        if (q.has_flac_chunk()) bytes += q.flac_chunk().data().size();
      }
      v1::SubmitOneshotDictationResponse resp;
      std::string text = "oneshot " + std::to_string(bytes) + " bytes " + std::to_string(samples) + " samples";
      resp.mutable_fast_path_result()->set_text(text);
      auto* t = resp.mutable_fast_path_state()->add_transcripts();
      t->set_uuid("u0");
      t->set_text(text);
      t->set_is_final(true);
      Reply r;
      r.responses.push_back(resp.SerializeAsString());
      return r;
    });
  }
  for (auto& [method, code, message] : failures)
    server->on(method, [code = code, message = message](const ReceivedCall&) {
      Reply r;
      r.code = code;
      r.message = message;
      return r;
    });
  if (meeting) server->on_stream("StreamMeeting", [] { return std::make_shared<MeetingService>(); });
  for (const auto& method : hung)
    server->on(method, [](const ReceivedCall&) {
      Reply r;
      r.hang = true;
      return r;
    });
  if (!misbehaviour.empty()) {
    const char* unary[] = {"Ping", "LabelPeople", "ResetOneshotMeetingUpload", "GetOneshotDictationUploadState",
                           "GetOneshotMeetingUploadState", "GetOneshotDictationJob", "GetOneshotMeetingJob",
                           "SubmitOneshotDictation", "SubmitOneshotMeeting"};
    for (const char* method : unary)
      server->on(method, [misbehaviour](const ReceivedCall&) {
        Reply r;
        if (misbehaviour == "--silent") {
          r.hang = true;
        } else if (misbehaviour == "--refuse-tokens") {
          r.code = 16;
          r.message = "token refused by test server";
        } else {
          r.code = 14;
          r.message = "unavailable (test server drops streams)";
        }
        return r;
      });
    if (misbehaviour == "--silent") {
      server->on_stream("StreamDictation", [] { return std::make_shared<SilentStream>(); });
      server->on_stream("StreamMeeting", [] { return std::make_shared<SilentStream>(); });
    } else if (misbehaviour == "--refuse-tokens") {
      server->on_stream("StreamDictation", [] { return std::make_shared<RefusingStream>(); });
      server->on_stream("StreamMeeting", [] { return std::make_shared<RefusingStream>(); });
    } else {
      server->on_stream("StreamDictation",
                        [] { return std::make_shared<DroppingStream<v1::DictationRequest, v1::DictationResponse>>(); });
      server->on_stream("StreamMeeting",
                        [] { return std::make_shared<DroppingStream<v1::MeetingRequest, v1::MeetingResponse>>(); });
    }
  }
  server->set_observer([](const ReceivedCall& c) {
    nlohmann::json line = {{"method", c.method}, {"token", nullptr}};
    if (c.method.ends_with("/StreamMeeting")) line["requests"] = c.requests.size();
    auto t = c.metadata.find("token");
    if (t != c.metadata.end()) line["token"] = t->second;
    line["request"] = nlohmann::json::parse(request_json(c), nullptr, false);
    write_line(line);
  });
  write_line(nlohmann::json{{"port", server->port()}});
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server->stop();
  return 0;
}
