/*
 * Builds chains of errors in which each error owns its cause, so copying an error clones
 * everything below it. caused_by() adds at the inner end of the chain and context() at the outer
 * end; their const& forms work on a copy.
 */
#include "kavlo/base/error.hpp"

namespace kavlo {

Error::Error(const Error& other)
    : message_(other.message_),
      code_(other.code_),
      cause_(other.cause_ ? std::make_unique<Error>(*other.cause_) : nullptr) {}

Error& Error::operator=(const Error& other) {
  if (this != &other) {
    message_ = other.message_;
    code_ = other.code_;
    // The clone is finished before the old chain is released, so the source may be a cause within
    // this very chain.
    cause_ = other.cause_ ? std::make_unique<Error>(*other.cause_) : nullptr;
  }
  return *this;
}

Error Error::caused_by(Error cause) && {
  Error* tail = this;
  while (tail->cause_) tail = tail->cause_.get();
  tail->cause_ = std::make_unique<Error>(std::move(cause));
  return std::move(*this);
}

Error Error::caused_by(Error cause) const& { return Error(*this).caused_by(std::move(cause)); }

Error Error::context(std::string outer_message) && {
  Error outer(std::move(outer_message));
  outer.cause_ = std::make_unique<Error>(std::move(*this));
  return outer;
}

Error Error::context(std::string outer_message) const& { return Error(*this).context(std::move(outer_message)); }

const Error& Error::root_cause() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::string Error::display() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c; c = c->cause_.get()) {
    // An empty message adds no separator: "a", "" and "b" read "a: b".
    if (!out.empty() && !c->message_.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace kavlo
