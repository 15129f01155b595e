#include "pasteboard.hpp"

#include <utility>

namespace vantro::ai_helper {

using kavlo::platform::PasteboardEntry;
using kavlo::platform::PasteboardItem;

bool has_valid_pasteboard_uti_syntax(std::string_view type) {
  if (type.empty() || type.front() == '.' || type.back() == '.') return false;
  if (type.find("..") != std::string_view::npos) return false;
  for (char c : type) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<ArchivedPasteboardItem> save_pasteboard(HelperPlatform& p) {
  std::vector<ArchivedPasteboardItem> archive;
  for (const PasteboardItem& item : p.pasteboard_items()) {
    ArchivedPasteboardItem archived;
    for (const PasteboardEntry& entry : item.entries) {
      if (!has_valid_pasteboard_uti_syntax(entry.type)) continue;
      if (entry.data) {
        archived.representations.push_back({ArchivedPasteboardRepresentation::Kind::data, entry.type, *entry.data});
      } else if (entry.property_list) {
        archived.representations.push_back(
            {ArchivedPasteboardRepresentation::Kind::property_list, entry.type, *entry.property_list});
      }
    }
    archive.push_back(std::move(archived));
  }
  return archive;
}

void restore_pasteboard(HelperPlatform& p, const std::vector<ArchivedPasteboardItem>& from) {
  p.pasteboard_clear();
  if (from.empty()) return;
  std::vector<PasteboardItem> items;
  for (const ArchivedPasteboardItem& archived : from) {
    PasteboardItem item;
    for (const auto& rep : archived.representations) {
      PasteboardEntry entry;
      entry.type = rep.type;
      if (rep.kind == ArchivedPasteboardRepresentation::Kind::data) entry.data = rep.value;
      else entry.property_list = rep.value;
      item.entries.push_back(std::move(entry));
    }
    if (!item.entries.empty()) items.push_back(std::move(item));
  }
  if (!items.empty()) p.pasteboard_write(items);
}

bool write_transient_string_to_pasteboard(HelperPlatform& p, const std::string& text) {
  p.pasteboard_prepare_current_host_only();
  PasteboardItem item;
  item.entries.push_back({std::string(kPlainStringPasteboardType), text, std::nullopt});
  item.entries.push_back({std::string(kInsertTextTransientPasteboardType), std::string(), std::nullopt});
  // Read the string back from the item before it goes out.
  const PasteboardEntry& written = item.entries.front();
  if (!written.data || *written.data != text) return false;
  return p.pasteboard_write({item});
}

void schedule_insert_text_pasteboard_restore(std::vector<ArchivedPasteboardItem> archive, bool did_post_paste,
                                             std::string request_id, std::chrono::nanoseconds delay,
                                             const RestoreScheduler& scheduler,
                                             std::function<void(const std::vector<ArchivedPasteboardItem>&)> restore,
                                             std::function<void(const std::string&)> write_success,
                                             std::function<void(const std::string&, const std::string&)> write_error) {
  scheduler(delay, [archive = std::move(archive), did_post_paste, request_id = std::move(request_id),
                    restore = std::move(restore), write_success = std::move(write_success),
                    write_error = std::move(write_error)] {
    restore(archive);
    if (did_post_paste) write_success(request_id);
    else write_error(request_id, "post_failed");
  });
}

}  // namespace vantro::ai_helper
