#include "kavlo/platform/tcc.hpp"

namespace kavlo::platform::tcc {

namespace {
std::mutex g_mu;
std::shared_ptr<Loader>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* l = new std::shared_ptr<Loader>(std::make_shared<InMemoryTcc>());
  return *l;
}
}  // namespace

Loader& loader() {
  std::lock_guard lk(g_mu);
  return *slot();
}
void set_loader(std::shared_ptr<Loader> l) {
  std::lock_guard lk(g_mu);
  slot() = l ? std::move(l) : std::make_shared<InMemoryTcc>();
}

std::shared_ptr<Library> InMemoryTcc::open(const std::string&) {
  std::lock_guard lk(mu_);
  ++opens_;
  if (open_fails_) return nullptr;
  return shared_from_this();
}

PreflightFn InMemoryTcc::preflight_symbol(const char*) {
  std::lock_guard lk(mu_);
  if (missing_preflight_) return {};
  auto self = shared_from_this();
  return [self](const std::string& service, const void*) {
    std::lock_guard lk(self->mu_);
    ++self->preflights_;
    self->last_service_ = service;
    int32_t a = self->answers_[std::min(self->next_, self->answers_.size() - 1)];
    if (self->next_ + 1 < self->answers_.size()) ++self->next_;
    return a;
  };
}

RequestFn InMemoryTcc::request_symbol(const char*) {
  std::lock_guard lk(mu_);
  if (missing_request_) return {};
  auto self = shared_from_this();
  return [self](const std::string& service, const void*, std::function<void(bool)>) {
    std::lock_guard lk(self->mu_);
    ++self->requests_;
    self->last_service_ = service;
    // The dialog stays open: the completion is never called here.
  };
}

void InMemoryTcc::set_open_fails(bool v) { std::lock_guard lk(mu_); open_fails_ = v; }
void InMemoryTcc::set_missing_preflight(bool v) { std::lock_guard lk(mu_); missing_preflight_ = v; }
void InMemoryTcc::set_missing_request(bool v) { std::lock_guard lk(mu_); missing_request_ = v; }
void InMemoryTcc::set_preflight_answers(std::vector<int32_t> answers) {
  std::lock_guard lk(mu_);
  answers_ = answers.empty() ? std::vector<int32_t>{0} : std::move(answers);
  next_ = 0;
}
int InMemoryTcc::opens() const { std::lock_guard lk(mu_); return opens_; }
int InMemoryTcc::preflights() const { std::lock_guard lk(mu_); return preflights_; }
int InMemoryTcc::requests() const { std::lock_guard lk(mu_); return requests_; }
std::string InMemoryTcc::last_service() const { std::lock_guard lk(mu_); return last_service_; }

}  // namespace kavlo::platform::tcc
