// How long the scheduler pauses while a model service cannot be reached at all: the first pause
// after a failed call, doubling with each further one up to a ceiling, and none again once a
// service answers. A file met by the outage goes back to "pending" instead of failing.
#pragma once

#include <algorithm>
#include <chrono>

namespace semsearch::embedding {

class OutageBackoff {
 public:
  OutageBackoff(std::chrono::milliseconds first, std::chrono::milliseconds ceiling)
      : first_(first), ceiling_(std::max(first, ceiling)) {}

  // A call found no service: the pause to take now.
  std::chrono::milliseconds Unreachable() {
    current_ = current_.count() == 0 ? first_ : std::min(ceiling_, current_ * 2);
    return current_;
  }
  // A service answered: true when this ends an outage.
  bool Answered() {
    bool ended = current_.count() != 0;
    current_ = std::chrono::milliseconds(0);
    return ended;
  }
  // The pause of the latest failure; zero when no outage is going on.
  std::chrono::milliseconds current() const { return current_; }

 private:
  std::chrono::milliseconds first_, ceiling_;
  std::chrono::milliseconds current_{0};
};

}  // namespace semsearch::embedding
