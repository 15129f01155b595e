#include <gtest/gtest.h>

#include "line_framer.hpp"
#include "protocol.hpp"

namespace vantro::ai_helper {
namespace {

TEST(DecodeCommandEnvelope, StrictTypingOfTheWholeLine) {
  struct Case {
    const char* line;
    bool valid;
  };
  const Case cases[] = {
      {R"({"kind":"command","command":"x","requestId":"1"})", true},
      {R"({"kind":"command","command":"x","requestId":"1","payload":null,"extra":[1]})", true},
      {R"({"kind":"command","command":"x","requestId":"1","payload":{"textBase64":null}})", true},
      {R"({"kind":"command","command":"x","requestId":"1","payload":{"suppressionBindings":[{"type":"key","keyCodes":[1.0,-2]}]}})", true},
      {R"({"kind":"command","command":"x"})", false},                                   // no requestId
      {R"({"kind":"event","command":"x","requestId":"1"})", false},                     // wrong kind
      {R"({"kind":"command","command":"x","requestId":1})", false},                     // number for string
      {R"({"kind":"command","command":"x","requestId":"1","payload":[]})", false},      // array for object
      {R"({"kind":"command","command":"x","requestId":"1","payload":{"suppressionBindings":"a"}})", false},
      {R"({"kind":"command","command":"x","requestId":"1","payload":{"suppressionBindings":[{"keyCodes":[1]}]}})", false},
      {R"({"kind":"command","command":"x","requestId":"1","payload":{"suppressionBindings":[{"type":"key","keyCodes":[1.5]}]}})", false},
      {R"({"kind":"command","command":"x","requestId":"1","payload":{"suppressionBindings":[{"type":"key","keyCodes":[9223372036854775808]}]}})", false},
      {R"({"kind":"command","command":"x","requestId":"1","payload":{"suppressionBindings":[{"type":"combo","keyCodeGroups":[[1],null]}]}})", false},
      {R"({"kind":"command","command":"x","requestId":"1","payload":{"textBase64":5}})", false},
      {R"(["kind","command"])", false},
      {R"({"kind":"command","command":"x","requestId":"1"} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_command_envelope(c.line).has_value(), c.valid) << c.line;

  auto env = decode_command_envelope(
      R"({"kind":"command","command":"set_key_suppression_bindings","requestId":"r","payload":{"suppressionBindings":[{"type":"combo","keyCodeGroups":[[59,62],[49]]}]}})");
  ASSERT_TRUE(env && env->payload && env->payload->suppression_bindings);
  EXPECT_EQ(env->request_id, "r");
  EXPECT_EQ((*env->payload->suppression_bindings)[0].key_code_groups,
            (std::vector<std::vector<std::int64_t>>{{59, 62}, {49}}));
}

TEST(EncodeJsonLine, CompactWithEscapedSlashesAndOmittedFields) {
  auto line = encode_json_line(response_envelope("a/b", "get_active_url", true, Json{{"url", "https://x.test/p"}}));
  EXPECT_EQ(line, R"({"kind":"response","requestId":"a\/b","command":"get_active_url","ok":true,"payload":{"url":"https:\/\/x.test\/p"}})");
  EXPECT_EQ(encode_json_line(to_json(VerifyPasteResult{})),
            R"({"verified":false,"hasFocusedApp":false,"hasInsertionPoint":false,"editable":false,"contentIncludes":false,"selectedTextMatches":false})");
  EXPECT_FALSE(encode_json_line(Json{{"bad", std::string("\xff")}}).has_value());
}

using Line = LineFramer::Line;
std::vector<Line> lines(std::initializer_list<const char*> texts) {
  std::vector<Line> out;
  for (const char* t : texts) out.push_back(Line{t, false});
  return out;
}

TEST(LineFramer, JoinsPiecesAcrossReadsAndTrimsCarriageReturns) {
  LineFramer framer;
  EXPECT_TRUE(framer.push("{\"a\":\"\xC3").empty());  // a character cut in two
  EXPECT_EQ(framer.push("\xA9\"}\r\n\r\r\n\nnext"), lines({"{\"a\":\"\xC3\xA9\"}"}));
  EXPECT_EQ(framer.push("\n"), lines({"next"}));
  EXPECT_TRUE(framer.push("tail without line feed").empty());
}

TEST(LineFramer, RefusesALineOverTheCapOnceAndKeepsOnlyItsHead) {
  const std::size_t cap = LineFramer::kMaxLineBytes;
  // At the cap a line is still read; one byte more and it is refused.
  {
    LineFramer framer;
    std::string exact(cap, 'x');
    EXPECT_EQ(framer.push(exact + "\n"), (std::vector<Line>{Line{exact, false}}));
  }
  // Over the cap in one read, in many reads, and with its line feed late:
  // one refusal as soon as the cap is passed, then the next line is read.
  for (std::size_t chunk : {cap + 100, std::size_t{4096}, cap + 1}) {
    LineFramer framer;
    std::string big = "{\"kind\":" + std::string(2 * cap, 'y');
    std::vector<Line> got;
    for (std::size_t i = 0; i < big.size(); i += chunk)
      for (auto& l : framer.push(std::string_view(big).substr(i, chunk))) got.push_back(l);
    ASSERT_EQ(got.size(), 1u) << chunk;
    EXPECT_TRUE(got[0].overlong);
    EXPECT_EQ(got[0].text, big.substr(0, LineFramer::kOverlongKeptBytes));
    for (auto& l : framer.push("still the big line\nok\n")) got.push_back(l);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], (Line{"ok", false}));
  }
}

TEST(EchoOfLine, EscapesAndCuts) {
  const struct {
    std::string line;
    bool overlong;
    std::string echo;
  } cases[] = {
      {R"({"kind":"nope"})", false, R"({"kind":"nope"})"},
      {"caf\xC3\xA9 \xE2\x82\xAC", false, "caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\tb\x01\x7F\\\x1B[2J", false, "a\\tb\\x01\\x7f\\\\\\x1b[2J"},
      {"\xFF\xC3(\xED\xA0\x80", false, "\\xff\\xc3(\\xed\\xa0\\x80"},
      {"\xC2\x85", false, "\\xc2\\x85"},  // a C1 control
      {std::string(300, 'z'), false, std::string(kEchoBytes, 'z') + "... (300 bytes)"},
      {std::string(kEchoBytes - 1, 'z') + "\xC3\xA9", false, std::string(kEchoBytes - 1, 'z') + "... (201 bytes)"},
      {"head", true, "head... (over 1048576 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(echo_of_line(c.line, c.overlong), c.echo) << c.line;
}

}  // namespace
}  // namespace vantro::ai_helper
