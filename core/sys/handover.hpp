// An outcome that arrives once (how an operation ended, handed on to another) and is
// awaited at most once, on the thread it arrives on. The waiter runs straight from where
// the outcome arrives, not in a later round of the event loop.
#pragma once
#include "core/sys/net.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace hm::net {

template <class... Values>
class Handover {
 public:
  // Whether the outcome has arrived; may be asked from another thread.
  bool arrived() const { return arrived_.load(std::memory_order_acquire); }

  void arrive(Values... values) {
    values_.emplace(values...);
    arrived_.store(true, std::memory_order_release);
    if (!waiter_) return;
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    std::apply([&](const auto&... v) { std::move(waiter)(v...); }, *values_);
  }

  // The outcome, at once (posted) when it has arrived already. `self` is not kept
  // meanwhile: a waiter holds no part of what it waits for.
  static auto outcome(std::shared_ptr<Handover> self) {
    return boost::asio::async_initiate<decltype(deferred_tuple), void(Values...)>(
        [](auto handler, std::shared_ptr<Handover> h) {
          if (h->arrived())
            std::apply([&](const auto&... v) { boost::asio::post(boost::asio::append(std::move(handler), v...)); },
                       *h->values_);
          else
            h->waiter_.emplace(std::move(handler));
        },
        deferred_tuple, std::move(self));
  }

 private:
  std::atomic<bool> arrived_{false};
  std::optional<std::tuple<Values...>> values_;
  std::optional<boost::asio::any_completion_handler<void(Values...)>> waiter_;
};

}  // namespace hm::net
