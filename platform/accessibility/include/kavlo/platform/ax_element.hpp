// Stand-in for the accessibility element interface: the application and
// system-wide elements, attribute copies (plain and parameterized) with their
// error codes, attribute writes, the messaging time-out and an element's pid,
// over trees of elements that tests build.
//
// An element holds its attributes by name; an attribute that is absent reads
// as a failed copy (kAXErrorNoValue), one listed in `failing` fails with the
// given code. A parameterized attribute answers through a function of its
// parameter. `delay` makes every call on the element take that long, as a
// slow application would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// Accessibility error codes.
using AXError = int32_t;
constexpr AXError kAXErrorSuccess = 0;
constexpr AXError kAXErrorFailure = -25200;
constexpr AXError kAXErrorIllegalArgument = -25201;
constexpr AXError kAXErrorInvalidUIElement = -25202;
constexpr AXError kAXErrorCannotComplete = -25204;
constexpr AXError kAXErrorAttributeUnsupported = -25205;
constexpr AXError kAXErrorAPIDisabled = -25211;
constexpr AXError kAXErrorNoValue = -25212;
constexpr AXError kAXErrorParameterizedAttributeUnsupported = -25213;

struct AXPoint {
  double x = 0, y = 0;
};
struct AXSize {
  double width = 0, height = 0;
};
// A CGRect value (AXBoundsForRange answers one).
struct AXRect {
  double x = 0, y = 0, width = 0, height = 0;
};
// A CFRange value (AXVisibleCharacterRange, AXSelectedTextRange, the
// parameter of AXBoundsForRange); offsets in UTF-16 code units.
struct AXRange {
  int64_t location = 0, length = 0;
};
// A CFURL attribute value (AXURL): its string form.
struct AXUrl {
  std::string string;
};

// The values an attribute can carry: a string, a boolean, a number, a point,
// a size, a rectangle, a range, a URL, one element, or an array of elements
// (AXChildren).
using AXValue = std::variant<std::string, bool, double, AXPoint, AXSize, AXRect, AXRange, AXUrl, AXUIElementRef,
                             std::vector<AXUIElementRef>>;

class AXElement {
 public:
  using Parameterized = std::function<std::optional<AXValue>(const AXValue& parameter)>;

  std::map<std::string, AXValue> attributes;
  // Reads (and writes) of these attributes fail with the given code.
  std::map<std::string, AXError> failing;
  // Parameterized attributes (AXLineForIndex, AXBoundsForRange, ...); an
  // answer of nullopt is a failed query.
  std::map<std::string, Parameterized> parameterized;
  // The owning process; nullopt makes AXUIElementGetPid fail.
  std::optional<int32_t> pid;
  // Every call on this element takes this long.
  std::chrono::milliseconds delay{0};
};

class ElementServer {
 public:
  virtual ~ElementServer() = default;
  // The application element of `pid` (never null, as on the platform).
  virtual AXUIElementRef create_application(int32_t pid) = 0;
  // The system-wide element (never null).
  virtual AXUIElementRef create_system_wide() = 0;
  virtual AXError copy_attribute(const AXUIElementRef& element, const std::string& attribute, AXValue& out) = 0;
  virtual AXError copy_parameterized_attribute(const AXUIElementRef& element, const std::string& attribute,
                                               const AXValue& parameter, AXValue& out) = 0;
  virtual AXError set_attribute(const AXUIElementRef& element, const std::string& attribute, const AXValue& value) = 0;
  virtual AXError set_messaging_timeout(const AXUIElementRef& element, float seconds) = 0;
  virtual AXError get_pid(const AXUIElementRef& element, int32_t& pid) = 0;

  // The attribute, or nullopt when the copy fails.
  std::optional<AXValue> copy_attribute_value(const AXUIElementRef& element, const std::string& attribute) {
    AXValue v;
    if (copy_attribute(element, attribute, v) != kAXErrorSuccess) return std::nullopt;
    return v;
  }
};

// Building trees: an element with a role (none when empty), attributes and children.
std::shared_ptr<AXElement> make_element(std::string role, std::map<std::string, AXValue> attributes = {},
                                        std::vector<AXUIElementRef> children = {});
// `more` with AXPosition and AXSize set.
std::map<std::string, AXValue> with_frame(double x, double y, double w, double h,
                                          std::map<std::string, AXValue> more = {});

// Process-wide instance: an InMemoryElementServer (no applications) until replaced.
std::shared_ptr<ElementServer> element_server();
void set_element_server(std::shared_ptr<ElementServer> s);

class InMemoryElementServer : public ElementServer {
 public:
  AXUIElementRef create_application(int32_t pid) override;
  AXUIElementRef create_system_wide() override;
  AXError copy_attribute(const AXUIElementRef& element, const std::string& attribute, AXValue& out) override;
  AXError copy_parameterized_attribute(const AXUIElementRef& element, const std::string& attribute,
                                       const AXValue& parameter, AXValue& out) override;
  AXError set_attribute(const AXUIElementRef& element, const std::string& attribute, const AXValue& value) override;
  AXError set_messaging_timeout(const AXUIElementRef& element, float seconds) override;
  AXError get_pid(const AXUIElementRef& element, int32_t& pid) override;

  // The tree of `pid`'s application element; an unknown pid answers an
  // element without attributes.
  void set_application(int32_t pid, AXUIElementRef root);
  // The system-wide element; without one, an element without attributes.
  void set_system_wide(AXUIElementRef element);

  // Observation.
  struct Write {
    const AXElement* element = nullptr;
    std::string attribute;
    AXValue value;
  };
  std::vector<Write> writes() const;
  // Attribute copies (plain and parameterized) made on `element`, by name, in order.
  std::vector<std::string> reads(const AXUIElementRef& element) const;
  // All calls made on `element` (copies, writes, time-outs, pid).
  int calls(const AXUIElementRef& element) const;
  // The last messaging time-out set on `element`.
  std::optional<float> messaging_timeout(const AXUIElementRef& element) const;

 private:
  void note_call(const AXUIElementRef& element, const std::string* read);

  // What was done to each element; the server keeps the elements it saw
  // alive, so an address is never reused for another element.
  struct Seen {
    std::vector<std::string> reads;
    int calls = 0;
    std::optional<float> timeout;
  };

  mutable std::mutex mu_;
  std::map<int32_t, AXUIElementRef> apps_;
  AXUIElementRef system_wide_;
  std::vector<Write> writes_;
  std::map<AXUIElementRef, Seen> seen_;
};

}  // namespace kavlo::platform::accessibility
