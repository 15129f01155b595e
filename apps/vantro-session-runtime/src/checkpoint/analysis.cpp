// meeting_analysis.json (JSON Lines) and grpc_people.json.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"

namespace vantro::session_runtime {

namespace {
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return debug_quote_echo(p.string()); }

// A missing value becomes an explicit JSON null, so its key is still written.
ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

// Indent -1 keeps the output on one line, which the JSON Lines file depends on. Invalid UTF-8 is
// replaced rather than making `dump` throw, so a bad name cannot stop a record from being written.
std::string dump(const ordered_json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// These words must stay the same as those `match_source_value` accepts, or written records will no
// longer parse. The final return serves a value outside the enum.
const char* match_source_text(AttendeeMatchSource s) {
  switch (s) {
    case AttendeeMatchSource::Meeting: return "meeting";
    case AttendeeMatchSource::User: return "user";
    case AttendeeMatchSource::Virtual: return "virtual";
  }
  return "meeting";
}

// Thrown by the field readers below and turned into a failed result by the two line parsers. It
// does not derive from `std::exception`, so a new caller of these readers needs its own catch for
// this type.
struct ReadError {
  std::string message;
};

std::optional<std::string> optional_text_value(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw ReadError{fmt::format("invalid type: {}, expected a string", checkpoint_json::unexpected_text(v))};
  return v.get<std::string>();
}

// A missing key and an explicit null both read as no value; any other non-string type throws.
std::optional<std::string> read_optional_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return optional_text_value(*it);
}

std::string text_value(const json& v) {
  if (!v.is_string()) throw ReadError{fmt::format("invalid type: {}, expected a string", checkpoint_json::unexpected_text(v))};
  return v.get<std::string>();
}

bool bool_value(const json& v) {
  if (!v.is_boolean())
    throw ReadError{fmt::format("invalid type: {}, expected a boolean", checkpoint_json::unexpected_text(v))};
  return v.get<bool>();
}

std::optional<AttendeeMatchSource> match_source_value(const json& v) {
  auto src = optional_text_value(v);
  if (!src) return std::nullopt;
  if (*src == "meeting") return AttendeeMatchSource::Meeting;
  if (*src == "user") return AttendeeMatchSource::User;
  if (*src == "virtual") return AttendeeMatchSource::Virtual;
  // An unknown word is an error and not treated as absent, so it fails the whole line that holds
  // it.
  throw ReadError{fmt::format("unknown variant `{}`, expected one of `meeting`, `user`, `virtual`", *src)};
}

// A record written as an array holds exactly its `n` fields.
void require_fields(const json& v, size_t n, const char* record) {
  // Four values for a five-field attendee give "invalid length 4, expected struct MeetingAttendee
  // with 5 elements". Too many values fail as well, with a different message.
  if (v.size() < n)
    throw ReadError{fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, n)};
  if (v.size() > n) throw ReadError{fmt::format("invalid length {}, expected fewer elements in array", v.size())};
}

// An attendee as an object by key, or as an array of the five values in
// declaration order (name, uuid, is_speaking, image, match_source).
MeetingAttendee read_attendee(const json& a) {
  MeetingAttendee out;
  if (a.is_array()) {
    // Must come before the indexing: `operator[]` on a const JSON array does no bounds check.
    require_fields(a, 5, "MeetingAttendee");
    out.name = text_value(a[0]);
    out.uuid = optional_text_value(a[1]);
    out.is_speaking = bool_value(a[2]);
    out.image = optional_text_value(a[3]);
    out.match_source = match_source_value(a[4]);
    return out;
  }
  if (!a.is_object())
    throw ReadError{fmt::format("invalid type: {}, expected struct MeetingAttendee", checkpoint_json::unexpected_text(a))};
  // In the object form `name` and `is_speaking` are required, the other three may be missing or
  // null, and unknown keys are ignored. The array form has no optional positions, though null is
  // accepted for uuid, image and match source.
  auto name = a.find("name");
  if (name == a.end()) throw ReadError{"missing field `name`"};
  out.name = text_value(*name);
  auto s = a.find("is_speaking");
  if (s == a.end()) throw ReadError{"missing field `is_speaking`"};
  out.is_speaking = bool_value(*s);
  out.image = read_optional_text(a, "image");
  out.uuid = read_optional_text(a, "uuid");
  if (auto m = a.find("match_source"); m != a.end()) out.match_source = match_source_value(*m);
  return out;
}

// A file the meeting-analysis thread writes; none when it does not exist.
kavlo::Result<std::optional<std::string>> read_log_file(const fs::path& path, const char* what) {
  std::error_code ec;
  // Only a lookup that succeeds and finds nothing counts as no file. If the lookup itself fails,
  // control goes on to the read, whose error then reaches the caller instead of passing for an
  // empty log.
  if (!fs::exists(path, ec) && !ec) return std::nullopt;
  auto text = checkpoint_json::read_text_file(path, checkpoint_json::kMaxLogBytes);
  if (!text)
    return kavlo::fail(kavlo::Error(fmt::format("Failed to read {} file: {}", what, quoted(path))).caused_by(std::move(text.error())));
  return std::optional<std::string>(std::move(*text));
}

kavlo::Status write_whole_file(const fs::path& path, std::string_view text, const char* what) {
  if (auto st = checkpoint_json::write_text_file(path, text); !st)
    return kavlo::fail(kavlo::Error(fmt::format("Failed to write {} file: {}", what, quoted(path)))
                           .caused_by(std::move(st.error())));
  return {};
}
}  // namespace

// Builds one record without a line end; the append function adds it. `ordered_json` keeps
// insertion order, so the assignments below fix the key order in the file.
std::string serialize_checkpoint_meeting_analysis(const CheckpointMeetingAnalysis& entry) {
  ordered_json attendees = ordered_json::array();
  for (const auto& a : entry.analysis.attendees) {
    ordered_json o = ordered_json::object();
    o["name"] = a.name;
    o["is_speaking"] = a.is_speaking;
    o["image"] = nullptr;  // images are not stored
    o["uuid"] = optional_text(a.uuid);
    o["match_source"] = a.match_source ? ordered_json(match_source_text(*a.match_source)) : ordered_json();
    attendees.push_back(std::move(o));
  }
  ordered_json line = ordered_json::object();
  line["title"] = optional_text(entry.analysis.title);
  line["id"] = optional_text(entry.analysis.id);
  line["attendees"] = std::move(attendees);
  // Written as null even when the analysis has an image, as for the attendees, so an image does
  // not survive a round trip through this file.
  line["image"] = nullptr;
  line["elapsed_nanos"] = entry.elapsed_nanos ? ordered_json(*entry.elapsed_nanos) : ordered_json();
  return dump(line);
}

// Reverses the serializer, and takes the record itself only as an object, although each attendee
// inside may have either form. Syntax errors return before the try block; shape errors arrive as
// `ReadError` and become the same kind of failed result.
kavlo::Result<CheckpointMeetingAnalysis> parse_checkpoint_meeting_analysis(std::string_view line) {
  auto parsed = checkpoint_json::parse_strict(line);
  if (!parsed) return kavlo::fail(std::move(parsed.error()));
  const json& v = *parsed;
  try {
    if (!v.is_object())
      throw ReadError{
          fmt::format("invalid type: {}, expected struct CheckpointMeetingAnalysis", checkpoint_json::unexpected_text(v))};
    CheckpointMeetingAnalysis out;
    out.analysis.title = read_optional_text(v, "title");
    out.analysis.id = read_optional_text(v, "id");
    out.analysis.image = read_optional_text(v, "image");
    auto a = v.find("attendees");
    if (a == v.end()) throw ReadError{"missing field `attendees`"};
    if (!a->is_array())
      throw ReadError{fmt::format("invalid type: {}, expected a sequence", checkpoint_json::unexpected_text(*a))};
    // One bad attendee throws and fails the whole record; no partial list is returned.
    for (const auto& item : *a) out.analysis.attendees.push_back(read_attendee(item));
    if (auto e = v.find("elapsed_nanos"); e != v.end() && !e->is_null()) {
      // The parser marks just non-negative integers as unsigned, so -1 and 1.5 are rejected here.
      // A missing or null value leaves the field unset.
      if (!e->is_number_unsigned())
        throw ReadError{fmt::format("invalid type: {}, expected u64", checkpoint_json::unexpected_text(*e))};
      out.elapsed_nanos = e->get<uint64_t>();
    }
    return out;
  } catch (const ReadError& e) {
    return kavlo::fail(e.message);
  }
}

// Reads an analysis without the elapsed time, as an object or as an array of title, id, attendees
// and image in that order. Unlike the checkpoint parser it accepts the array form for the record
// itself, and then all four positions must be present.
kavlo::Result<MeetingAnalysis> parse_meeting_analysis_line(std::string_view line) {
  auto parsed = checkpoint_json::parse_strict(line);
  if (!parsed) return kavlo::fail(std::move(parsed.error()));
  const json& v = *parsed;
  auto attendees = [](const json& a) {
    if (!a.is_array())
      throw ReadError{fmt::format("invalid type: {}, expected a sequence", checkpoint_json::unexpected_text(a))};
    std::vector<MeetingAttendee> out;
    for (const auto& item : a) out.push_back(read_attendee(item));
    return out;
  };
  const auto text = optional_text_value;
  try {
    MeetingAnalysis out;
    if (v.is_array()) {
      require_fields(v, 4, "MeetingAnalysis");
      out.title = text(v[0]);
      out.id = text(v[1]);
      out.attendees = attendees(v[2]);
      out.image = text(v[3]);
      return out;
    }
    if (!v.is_object())
      throw ReadError{fmt::format("invalid type: {}, expected struct MeetingAnalysis", checkpoint_json::unexpected_text(v))};
    // Looked up before the other fields are read, so an object that lacks attendees and also has a
    // bad title reports the missing attendees. The list itself is converted last.
    auto a = v.find("attendees");
    if (a == v.end()) throw ReadError{"missing field `attendees`"};
    out.title = read_optional_text(v, "title");
    out.id = read_optional_text(v, "id");
    out.image = read_optional_text(v, "image");
    out.attendees = attendees(*a);
    return out;
  } catch (const ReadError& e) {
    return kavlo::fail(e.message);
  }
}

kavlo::Status append_checkpoint_meeting_analysis(const CheckpointPaths& paths, const CheckpointMeetingAnalysis& entry) {
  // JSON escapes line breaks inside strings, so the one added here is the only raw newline in the
  // record, and the reader can split on it.
  std::string line = serialize_checkpoint_meeting_analysis(entry) + "\n";
  // `O_APPEND` puts each write at the current end of the file, and `O_NOFOLLOW` makes the open
  // fail if the last path component is a symbolic link. The file is created on first use, with its
  // mode limited by the umask.
  int fd = ::open(paths.meeting_analysis.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0)
    return kavlo::fail(kavlo::Error(fmt::format("Failed to open meeting_analysis file: {}", quoted(paths.meeting_analysis)))
                           .caused_by(kavlo::Error(checkpoint_json::last_os_error())));
  // One write per line, so lines never interleave.
  std::size_t done = 0;
  // Holds the write error across `close`, which may change `errno`.
  int err = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // An interrupted call wrote nothing, so it is repeated from the same position. A short write
    // advances `done`, and the loop sends the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0)
    return kavlo::fail(
        kavlo::Error(fmt::format("Failed to write to meeting_analysis file: {}", quoted(paths.meeting_analysis)))
            .caused_by(kavlo::Error(checkpoint_json::os_error_text(err))));
  return {};
}

// Returns raw lines without parsing them, so the caller decides what a malformed line means. A
// missing file gives an empty list, not an error.
kavlo::Result<std::vector<std::string>> read_checkpoint_meeting_analysis_lines(const CheckpointPaths& paths) {
  std::vector<std::string> lines;
  auto text = read_log_file(paths.meeting_analysis, "meeting_analysis");
  if (!text) return kavlo::fail(std::move(text.error()));
  if (!*text) return lines;
  std::string_view rest = **text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Without a newline left, `substr` takes the whole remainder, so an unterminated last line is
    // kept. "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a" because the rest is then
    // empty.
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<PeopleCandidate> dedup_people_by_uuid(std::vector<PeopleCandidate> people) {
  // `std::unique` drops adjacent repeats only, hence the sort. Being stable, it leaves the first
  // entry of the input in front for each uuid: (Ann, b), (Bo, a), (Cy, b) becomes (Bo, a), (Ann,
  // b). The result is in uuid order, not input order.
  std::stable_sort(people.begin(), people.end(),
                   [](const PeopleCandidate& a, const PeopleCandidate& b) { return a.uuid < b.uuid; });
  people.erase(std::unique(people.begin(), people.end(),
                           [](const PeopleCandidate& a, const PeopleCandidate& b) { return a.uuid == b.uuid; }),
               people.end());
  return people;
}

// Writes the list as given, with no removal of duplicates. An empty list is written as `[]`, which
// reads back the same as a missing file.
kavlo::Status write_checkpoint_people(const CheckpointPaths& paths, const std::vector<PeopleCandidate>& people) {
  ordered_json arr = ordered_json::array();
  for (const auto& p : people) {
    ordered_json o = ordered_json::object();
    o["name"] = p.name;
    o["uuid"] = p.uuid;
    arr.push_back(std::move(o));
  }
  return write_whole_file(paths.grpc_people, dump(arr), "grpc_people");
}

kavlo::Result<std::vector<PeopleCandidate>> read_checkpoint_people(const CheckpointPaths& paths) {
  std::vector<PeopleCandidate> people;
  auto text = read_log_file(paths.grpc_people, "grpc_people");
  if (!text) return kavlo::fail(std::move(text.error()));
  if (!*text) return people;
  // Gives each parse failure the same outer message, with the specific reason as its cause.
  auto failed = [](std::string why) {
    return kavlo::fail(kavlo::Error("Failed to deserialize grpc_people").caused_by(kavlo::Error(std::move(why))));
  };
  auto parsed = checkpoint_json::parse_strict(**text);
  if (!parsed) return failed(parsed.error().display());
  if (!parsed->is_array()) return failed("invalid type: " + checkpoint_json::unexpected_text(*parsed) + ", expected a sequence");
  auto as_text = [](const json& t) -> std::optional<std::string> {
    if (!t.is_string()) return std::nullopt;
    return t.get<std::string>();
  };
  // The form is chosen per entry, so one file may mix arrays and objects. The first bad entry
  // fails the whole read, and people collected so far are discarded.
  for (const auto& item : *parsed) {
    PeopleCandidate p;
    if (item.is_array()) {
      // The [name, uuid] form older recordings wrote.
      if (item.size() != 2)
        return failed(fmt::format("invalid length {}, expected struct PeopleCandidate with 2 elements", item.size()));
      // Both texts are read before the check, so one message covers a wrong type in either
      // position.
      auto name = as_text(item[0]), uuid = as_text(item[1]);
      if (!name || !uuid) return failed("each entry must hold the texts `name` and `uuid`");
      p = {std::move(*name), std::move(*uuid)};
    } else if (!item.is_object()) {
      return failed("invalid type: " + checkpoint_json::unexpected_text(item) + ", expected struct PeopleCandidate");
    } else {
      // Pairs each key with the member it fills, so both get the same checks. `name` comes first,
      // so an empty object reports the missing `name`.
      for (auto [key, field] : {std::pair{"name", &p.name}, std::pair{"uuid", &p.uuid}}) {
        auto it = item.find(key);
        if (it == item.end()) return failed(fmt::format("missing field `{}`", key));
        if (!it->is_string())
          return failed("invalid type: " + checkpoint_json::unexpected_text(*it) + ", expected a string");
        *field = it->get<std::string>();
      }
    }
    people.push_back(std::move(p));
  }
  return people;
}

}  // namespace vantro::session_runtime
