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

TEST(LineFramer, JoinsPiecesAcrossReadsAndTrimsCarriageReturns) {
  LineFramer framer;
  EXPECT_TRUE(framer.push("{\"a\":\"\xC3").empty());  // a character cut in two
  EXPECT_EQ(framer.push("\xA9\"}\r\n\r\r\n\nnext"), std::vector<std::string>{"{\"a\":\"\xC3\xA9\"}"});
  EXPECT_EQ(framer.push("\n"), std::vector<std::string>{"next"});
  EXPECT_TRUE(framer.push("tail without line feed").empty());
}

}  // namespace
}  // namespace vantro::ai_helper
