// Stand-in for the accessibility element interface: AXUIElementCreateApplication
// and AXUIElementCopyAttributeValue over a tree of elements that tests build.
// An element holds its attributes by name; an attribute that is absent reads
// as a failed copy (nullopt), as kAXErrorAttributeUnsupported would.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavlo::platform::accessibility {

class AXElement;
using AXUIElementRef = std::shared_ptr<const AXElement>;

struct AXPoint {
  double x = 0, y = 0;
};
struct AXSize {
  double width = 0, height = 0;
};
// A CFURL attribute value (AXURL): its string form.
struct AXUrl {
  std::string string;
};

// The values an attribute can carry: a string, a number, a point, a size, a
// URL, or an array of elements (AXChildren).
using AXValue = std::variant<std::string, double, AXPoint, AXSize, AXUrl, std::vector<AXUIElementRef>>;

class AXElement {
 public:
  std::map<std::string, AXValue> attributes;
};

class ElementServer {
 public:
  virtual ~ElementServer() = default;
  // The application element of `pid` (never null, as on the platform).
  virtual AXUIElementRef create_application(int32_t pid) = 0;
  virtual std::optional<AXValue> copy_attribute_value(const AXUIElementRef& element, const std::string& attribute) = 0;
};

// Process-wide instance: an InMemoryElementServer (no applications) until replaced.
std::shared_ptr<ElementServer> element_server();
void set_element_server(std::shared_ptr<ElementServer> s);

class InMemoryElementServer : public ElementServer {
 public:
  AXUIElementRef create_application(int32_t pid) override;
  std::optional<AXValue> copy_attribute_value(const AXUIElementRef& element, const std::string& attribute) override;
  // The tree of `pid`'s application element; an unknown pid answers an
  // element without attributes.
  void set_application(int32_t pid, AXUIElementRef root);

 private:
  std::mutex mu_;
  std::map<int32_t, AXUIElementRef> apps_;
};

}  // namespace kavlo::platform::accessibility
