/*
 * Tests the environment and log-filter helpers: trimmed variable lookup, dotenv parsing and
 * loading, and the directives that decide which log targets are shown. The dotenv parser is tested
 * on plain text with a fake environment, then the loader on real files and the process
 * environment. The filter tests mostly build a directive string, parse it and query targets at
 * given levels. Tests that touch environment variables unset them again at the end, since the
 * process shares them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/session_runtime/telemetry/env.hpp"
#include "vantro/session_runtime/telemetry/filter.hpp"

namespace tel = vantro::session_runtime::telemetry;
using kavlo::log::Level;

namespace {

// Runs the parser with the given map standing in for the process environment. Collecting into a
// map drops the order of entries, and a repeated key keeps its last value.
std::map<std::string, std::string> parse(std::string_view text,
                                         const std::map<std::string, std::string>& env = {}) {
  std::map<std::string, std::string> out;
  for (auto& e : tel::parse_dotenv(text, [&](std::string_view k) -> std::optional<std::string> {
         auto it = env.find(std::string(k));
         if (it == env.end()) return std::nullopt;
         return it->second;
       }))
    out[e.key] = e.value;
  return out;
}

}  // namespace

TEST(EnvVarTrimmed, AbsentBlankInvalidOrTrimmed) {
  struct Case {
    const char* value;  // nullptr = unset
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xc2\xa0\xe3\x80\x80", std::nullopt},  // no-break space, ideographic space
      {"  value \xe2\x80\x83", "value"},       // em space trailing
      {"in side", "in side"},
      {"bad\xff", std::nullopt},
  };
  // Every case reuses one variable, so the null case must unset it explicitly or it would see the
  // previous value.
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("TELEMETRY_TEST_VAR", c.value, 1);
    else
      ::unsetenv("TELEMETRY_TEST_VAR");
    EXPECT_EQ(tel::env_var_trimmed("TELEMETRY_TEST_VAR"), c.expected) << (c.value ? c.value : "<unset>");
  }
  ::unsetenv("TELEMETRY_TEST_VAR");
}

TEST(Dotenv, ParsesCommonSyntax) {
  auto v = parse(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED = spaced value  # trailing comment\n"
      "SINGLE='lit $PLAIN \\n'\n"
      "DOUBLE=\"a\\tb\\n\\\"q\\\" $PLAIN ${OUTER}\"\n"
      "REF=${PLAIN}-x-$OUTER\n"
      "HASH=a#b\n"
      "MULTI=\"line1\n"
      "line2\"\n"
      "CRLF=yes\r\n"
      "EMPTY=\n",
      {{"OUTER", "env"}});
  EXPECT_EQ(v["PLAIN"], "value");
  EXPECT_EQ(v["EXPORTED"], "spaced value");
  // Single quotes keep everything literal: no expansion, and the backslash and n stay two
  // characters.
  EXPECT_EQ(v["SINGLE"], "lit $PLAIN \\n");
  // Double quotes process escapes and expand both $NAME and ${NAME}, from an earlier line of the
  // text as well as from the environment.
  EXPECT_EQ(v["DOUBLE"], "a\tb\n\"q\" value env");
  EXPECT_EQ(v["REF"], "value-x-env");
  // A # starts a comment only after white space, as in EXPORTED above; inside a word it belongs to
  // the value.
  EXPECT_EQ(v["HASH"], "a#b");
  EXPECT_EQ(v["MULTI"], "line1\nline2");
  EXPECT_EQ(v["CRLF"], "yes");
  // Checked first because operator[] would create a missing key with an empty value, and the next
  // line would then pass anyway.
  ASSERT_TRUE(v.count("EMPTY"));
  EXPECT_EQ(v["EMPTY"], "");
}

TEST(Dotenv, StopsAtFirstBadLine) {
  for (const char* bad : {"NOT A LINE\n", "1KEY=x\n", "KEY=\"unterminated\n", "KEY='x' trailing\n",
                          "KEY=\"\\q\"\n", "KEY=${}\n"}) {
    // Entries before the bad line are still returned. In the unterminated case the open quote also
    // runs on over the AFTER line.
    auto v = parse(std::string("BEFORE=1\n") + bad + "AFTER=2\n");
    EXPECT_EQ(v.count("BEFORE"), 1u) << bad;
    EXPECT_EQ(v.count("AFTER"), 0u) << bad;
  }
}

TEST(Dotenv, LoadsNearestFileFromParentsAndEnvironmentWins) {
  kavlo::testing::TempDir dir;
  const auto nested = dir.path() / "a" / "b";
  std::filesystem::create_directories(nested);
  {
    // Each stream is a temporary, closed at the end of its statement, so the files are complete
    // before they are loaded.
    std::ofstream(dir.path() / ".env") << "TEL_FROM_ROOT=root\n";
    std::ofstream(dir.path() / "a" / ".env") << "TEL_SET_BY_FILE=file\nTEL_ALREADY=file\nTEL_BAD_UTF8=file\n"
                                                "TEL_REF=${TEL_ALREADY}\nbroken line\nTEL_AFTER=x\n";
  }
  ::setenv("TEL_ALREADY", "env", 1);
  ::setenv("TEL_BAD_UTF8", "\xff", 1);
  for (const char* k : {"TEL_FROM_ROOT", "TEL_SET_BY_FILE", "TEL_REF", "TEL_AFTER"}) ::unsetenv(k);

  // The starting directory has no .env, so the search moves up to "a" and stops there without
  // reaching the root.
  auto loaded = tel::load_dotenv(nested);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, dir.path() / "a" / ".env");
  // The broken line does not fail the load: the path is still returned and the earlier entries are
  // applied.
  EXPECT_STREQ(std::getenv("TEL_SET_BY_FILE"), "file");
  EXPECT_STREQ(std::getenv("TEL_ALREADY"), "env");
  // An existing value that is not valid UTF-8 counts as absent, so the file replaces it.
  EXPECT_STREQ(std::getenv("TEL_BAD_UTF8"), "file");
  // References follow the same precedence: the file's own TEL_ALREADY=file loses to the
  // environment's value.
  EXPECT_STREQ(std::getenv("TEL_REF"), "env");
  EXPECT_EQ(std::getenv("TEL_FROM_ROOT"), nullptr);  // only the nearest file
  EXPECT_EQ(std::getenv("TEL_AFTER"), nullptr);      // after the bad line
  for (const char* k : {"TEL_SET_BY_FILE", "TEL_ALREADY", "TEL_BAD_UTF8", "TEL_REF"}) ::unsetenv(k);
}

TEST(LevelFilter, ComponentDirectivesAtTheGivenLevel) {
  EXPECT_EQ(tel::component_directives(std::nullopt),
            "vantro_voice_engine=info,vantro_models=info,vantro_models::cpp=info,vantro_session_runtime=info,"
            "kavlo_desktop=info");
  // The level is lower-cased; 26 characters cover exactly the first directive and its comma.
  EXPECT_EQ(tel::component_directives("DEBUG").substr(0, 26), "vantro_voice_engine=debug,");
}

TEST(LevelFilter, EnablesOnlyComponentTargetsAtLevel) {
  struct Case {
    std::optional<std::string_view> level;
    std::string target;
    Level at;
    bool shown;
  } cases[] = {
      {std::nullopt, "vantro_session_runtime::server", Level::Info, true},
      {std::nullopt, "vantro_session_runtime::server", Level::Debug, false},
      {std::nullopt, "vantro_models::cpp::gliner", Level::Info, true},
      {std::nullopt, "kavlo_desktop", Level::Error, true},
      {std::nullopt, "hyper::client", Level::Error, false},
      {std::nullopt, "vantro_screen", Level::Error, false},
      {"DEBUG", "vantro_voice_engine::record", Level::Debug, true},
      {"DEBUG", "vantro_voice_engine::record", Level::Trace, false},
      {"warn", "kavlo_desktop::lib", Level::Info, false},
      {"warn", "kavlo_desktop::lib", Level::Warn, true},
      {"off", "kavlo_desktop::lib", Level::Error, false},
      // A comma in the level adds a further directive after each entry.
      {"info,hyper=debug", "hyper::client", Level::Debug, true},
      {"info,hyper=debug", "hyper::client", Level::Trace, false},
      {"info,hyper=debug", "vantro_models", Level::Debug, false},
  };
  for (const auto& c : cases) {
    std::vector<tel::LevelFilter::Rejected> rejected;
    // With "info,hyper=debug" the text begins
    // "vantro_voice_engine=info,hyper=debug,vantro_models=info", so hyper gets its own directive,
    // repeated once per component, while the components stay at info. Those repeats must not be
    // rejected.
    auto f = tel::LevelFilter::parse(tel::component_directives(c.level), &rejected);
    EXPECT_TRUE(rejected.empty());
    EXPECT_EQ(f.enabled(c.target, c.at), c.shown)
        << c.level.value_or("<none>") << " " << c.target << " " << kavlo::log::level_name(c.at);
  }
}

TEST(LevelFilter, RejectsBadDirectivesOneByOne) {
  std::vector<tel::LevelFilter::Rejected> rejected;
  auto f = tel::LevelFilter::parse(tel::component_directives("verbose"), &rejected);
  // The unknown level is pasted into each of the five component directives, and each is reported
  // separately.
  ASSERT_EQ(rejected.size(), 5u);
  EXPECT_EQ(rejected[0].directive, "vantro_voice_engine=verbose");
  EXPECT_NE(rejected[0].reason.find("verbose"), std::string::npos);
  // A rejected directive leaves its target disabled instead of falling back to a default level.
  EXPECT_FALSE(f.enabled("vantro_voice_engine", Level::Error));
  // With no accepted directive there is no maximum level, the case in which the spdlog bridge
  // stays off.
  EXPECT_FALSE(f.max_level());

  rejected.clear();
  f = tel::LevelFilter::parse("a=info,,b[span]=debug,=warn,c d=info,e", &rejected);
  // The text splits into six pieces. "a=info" and "e" work, and the empty piece between the two
  // commas is skipped without a report, which leaves three rejections.
  EXPECT_EQ(rejected.size(), 3u);
  EXPECT_TRUE(f.enabled("a::x", Level::Info));
  EXPECT_TRUE(f.enabled("e", Level::Trace));  // a target alone enables every level
  // The maximum is the most verbose level of any directive, here the Trace from "e", not the Info
  // from "a".
  EXPECT_EQ(f.max_level(), Level::Trace);
}

TEST(LevelFilter, LongestTargetWinsAndBareLevelIsTheFallback) {
  auto f = tel::LevelFilter::parse("warn,vantro_models=error,vantro_models::cpp=debug");
  // Both vantro_models and vantro_models::cpp match this target; the longer one decides, so Debug
  // is shown.
  EXPECT_TRUE(f.enabled("vantro_models::cpp::vad", Level::Debug));
  // The bare warn would allow this, but it applies only where no target matches, and
  // vantro_models=error does.
  EXPECT_FALSE(f.enabled("vantro_models::catalog", Level::Warn));
  EXPECT_TRUE(f.enabled("anything", Level::Warn));
  EXPECT_FALSE(f.enabled("anything", Level::Info));
}
