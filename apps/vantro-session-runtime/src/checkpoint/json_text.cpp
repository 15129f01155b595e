/*
 * Turns checkpoint files into text and parsed JSON, with every failure returned as an error text
 * instead of an exception. Reading takes two steps: read_text_file loads a bounded, valid UTF-8
 * string from a regular file, then parse_strict turns such text into a JSON value and refuses
 * repeated keys. unexpected_text and quote supply the wording for values of the wrong type, and
 * the errno helpers supply the wording for failed system calls. errno must be taken before another
 * call can change it, which is why the loops save it before closing.
 */
#include "json_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "kavlo/base/utf8.hpp"
#include "vantro/voice_engine/codec/input_file.hpp"

namespace vantro::session_runtime::checkpoint_json {

namespace {
using nlohmann::json;

// Thrown from the parser callback to abandon the parse at once. It does not derive from
// std::exception, so the general handler in parse_strict cannot take it by mistake.
struct DuplicateKey {
  std::string key;
};
}  // namespace

std::string quote(std::string_view s) {
  // Compact output with non-ASCII characters kept as they are. The default error handler would
  // throw on ill-formed UTF-8; `replace` does not.
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string unexpected_text(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string " + quote(v.get_ref<const std::string&>());
    // Unsigned and signed integers are separate cases because a value above the int64_t maximum
    // fits only the unsigned type.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::null: return "null";
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

kavlo::Result<json> parse_strict(std::string_view text) {
  // nlohmann keeps the last of two equal keys without a word; the callback
  // sees every key and refuses a repeated one.
  std::vector<std::set<std::string>> open;
  // `open` holds one set of keys for each object still open, the innermost last. In {"a":{"a":1}}
  // the inner "a" goes into a set of its own and is accepted; in {"a":1,"a":2} the second insert
  // fails.
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
          throw DuplicateKey{parsed.get<std::string>()};
        break;
      default: break;
    }
    // Returning false would make the parser drop the value just read.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& d) {
    return kavlo::failf("duplicate field `{}`", d.key);
  } catch (const json::parse_error& e) {
    // The library has no separate code for text after the value, so its message is searched. This
    // handler has to stand before the one for std::exception, the base class of parse_error.
    std::string what = e.what();
    if (what.find("expected end of input") != std::string::npos) return kavlo::fail("trailing characters");
    return kavlo::fail(std::move(what));
  } catch (const std::exception& e) {
    return kavlo::fail(e.what());
  }
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
std::string last_os_error() { return os_error_text(errno); }
// kNotRegularFile is the open helper's own marker, not an errno, so strerror must not see it.
std::string open_error_text(int err) {
  return err == voice_engine::codec::kNotRegularFile ? voice_engine::codec::input_open_error_text(err)
                                                     : os_error_text(err);
}

kavlo::Status write_text_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return kavlo::fail(last_os_error());
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text. If 4 of 10 bytes are taken, the next round offers the
    // remaining 6 from offset 4.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return kavlo::fail(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return kavlo::fail(last_os_error());
  return {};
}

kavlo::Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = voice_engine::codec::open_regular_input(path);
  if (!opened)
    return kavlo::fail(open_error_text(opened.error()));
  const int fd = *opened;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return kavlo::fail(os_error_text(err));
    }
    if (n == 0) break;
    // Checked before the append, so the string never grows past the limit. A file of exactly
    // max_bytes is accepted.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return kavlo::failf("file is larger than {} bytes", max_bytes);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character can be split between two reads.
  if (!kavlo::is_valid_utf8(text)) return kavlo::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace vantro::session_runtime::checkpoint_json
