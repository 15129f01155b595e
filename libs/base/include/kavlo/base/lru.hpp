// A least-recently-used map from string keys to values, bounded by a
// capacity: inserting a new key into a full map evicts the least recent
// entry. Not locked; the owner holds whatever lock it needs.
#pragma once

#include <cassert>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace kavlo {

template <typename V>
class LruMap {
  struct Node {
    std::string key;
    V value;
  };
  using List = std::list<Node>;

 public:
  explicit LruMap(size_t capacity) : capacity_(capacity) { assert(capacity_ > 0); }

  // The value of key, made the most recent; null when absent.
  V* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }

  // Stores value under key (replacing a present one) as the most recent.
  V& put(std::string key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return it->second->value;
    }
    if (order_.size() >= capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Node{std::move(key), std::move(value)});
    index_.emplace(order_.front().key, order_.begin());
    return order_.front().value;
  }

  // Removes every entry whose value satisfies pred.
  template <typename Pred>
  void erase_if(Pred pred) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(it->value)) {
        index_.erase(it->key);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The least recent value; null when empty.
  const V* least_recent() const { return order_.empty() ? nullptr : &order_.back().value; }

  // Calls f(value) from the most recent on while it returns true; changes no order.
  template <typename F>
  void for_each_recent(F f) const {
    for (const auto& n : order_)
      if (!f(n.value)) return;
  }

  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  List order_;  // most recent first
  std::unordered_map<std::string, typename List::iterator> index_;
};

}  // namespace kavlo
