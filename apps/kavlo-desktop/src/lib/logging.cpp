#include "kavlo/desktop/logging.hpp"

#include <algorithm>
#include <cctype>

#include "kavlo/base/log.hpp"

namespace kavlo::desktop {

void init_logging(const std::optional<std::string>& level) {
  std::string text = level.value_or("info");
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  log::Level min = log::Level::Info;
  if (!log::parse_level(text, min)) min = log::Level::Info;
  log::set_subscriber(std::make_shared<log::FmtSubscriber>(
      min, std::vector<std::shared_ptr<log::Writer>>{log::stderr_writer()}, log::stderr_is_terminal()));
}

}  // namespace kavlo::desktop
