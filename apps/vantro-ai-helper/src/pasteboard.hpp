// Saving the user's pasteboard, writing the text to paste, and putting the
// saved contents back.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <kavlo/platform/helper_input.hpp>

namespace vantro::ai_helper {

using kavlo::platform::HelperPlatform;

inline constexpr std::string_view kPlainStringPasteboardType = "public.utf8-plain-text";
inline constexpr std::string_view kInsertTextTransientPasteboardType = "org.nspasteboard.TransientType";

struct ArchivedPasteboardRepresentation {
  enum class Kind { data, property_list };
  Kind kind = Kind::data;
  std::string type;
  std::string value;  // raw bytes, or the serialized property list
};

struct ArchivedPasteboardItem {
  std::vector<ArchivedPasteboardRepresentation> representations;
};

// Not empty, no "." at either end, no "..", and only letters, digits, "."
// and "-".
bool has_valid_pasteboard_uti_syntax(std::string_view type);

std::vector<ArchivedPasteboardItem> save_pasteboard(HelperPlatform& p);
void restore_pasteboard(HelperPlatform& p, const std::vector<ArchivedPasteboardItem>& from);
// The text under the plain-string type, marked transient, on this host only.
bool write_transient_string_to_pasteboard(HelperPlatform& p, const std::string& text);

using RestoreScheduler = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

// After `delay`, restores the pasteboard from the archive (also after a
// failed paste) and then answers the request.
void schedule_insert_text_pasteboard_restore(std::vector<ArchivedPasteboardItem> archive, bool did_post_paste,
                                             std::string request_id, std::chrono::nanoseconds delay,
                                             const RestoreScheduler& scheduler,
                                             std::function<void(const std::vector<ArchivedPasteboardItem>&)> restore,
                                             std::function<void(const std::string&)> write_success,
                                             std::function<void(const std::string&, const std::string&)> write_error);

}  // namespace vantro::ai_helper
