// Stand-in for opening the private TCC framework at run time (dlopen of its
// binary, dlsym of TCCAccessPreflight and TCCAccessRequest).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavlo::platform::tcc {

// TCCAccessPreflight(service, options) -> 0 granted, 1 denied, other: undecided.
using PreflightFn = std::function<int32_t(const std::string& service, const void* options)>;
// TCCAccessRequest(service, options, completion(granted)).
using RequestFn =
    std::function<void(const std::string& service, const void* options, std::function<void(bool)> completion)>;

class Library {
 public:
  virtual ~Library() = default;
  // dlsym: an empty function when the symbol is missing.
  virtual PreflightFn preflight_symbol(const char* name) = 0;
  virtual RequestFn request_symbol(const char* name) = 0;
};

class Loader {
 public:
  virtual ~Loader() = default;
  // dlopen(path, RTLD_NOW): nullptr when the library cannot be opened.
  virtual std::shared_ptr<Library> open(const std::string& path) = 0;
};

// Process-wide loader: an InMemoryTcc that opens and answers "granted" until replaced.
Loader& loader();
void set_loader(std::shared_ptr<Loader> l);

class InMemoryTcc : public Loader, public Library, public std::enable_shared_from_this<InMemoryTcc> {
 public:
  std::shared_ptr<Library> open(const std::string& path) override;
  PreflightFn preflight_symbol(const char* name) override;
  RequestFn request_symbol(const char* name) override;

  void set_open_fails(bool v);
  void set_missing_preflight(bool v);
  void set_missing_request(bool v);
  // Answers of successive preflights; the last one repeats.
  void set_preflight_answers(std::vector<int32_t> answers);
  int opens() const;
  int preflights() const;
  int requests() const;
  std::string last_service() const;

 private:
  mutable std::mutex mu_;
  bool open_fails_ = false;
  bool missing_preflight_ = false;
  bool missing_request_ = false;
  std::vector<int32_t> answers_{0};
  size_t next_ = 0;
  int opens_ = 0;
  int preflights_ = 0;
  int requests_ = 0;
  std::string last_service_;
};

}  // namespace kavlo::platform::tcc
