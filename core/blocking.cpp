#include "core/blocking.hpp"

#include <algorithm>
#include <thread>

namespace hm {

BlockingPool& blocking_pool() {
  static BlockingPool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

// Shared with the step posted to the pool, so the queue's owner may go first.
struct SerialQueue::State : std::enable_shared_from_this<State> {
  explicit State(boost::asio::thread_pool::executor_type e) : executor(e) {}
  boost::asio::thread_pool::executor_type executor;
  mutable std::mutex mutex;
  std::deque<Job> jobs;
  bool running = false;  // a step is posted or running: it takes the next job itself
};

SerialQueue::SerialQueue(BlockingPool& pool) : state_(std::make_shared<State>(pool.executor())) {}

std::size_t SerialQueue::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

void SerialQueue::submit(State& state, Job job) {
  std::lock_guard lock(state.mutex);
  state.jobs.push_back(std::move(job));
  if (state.running) return;
  state.running = true;
  boost::asio::post(state.executor, [s = state.shared_from_this()] { run_next(s); });
}

// One job per step: the next one goes behind whatever else the pool has been given
// meanwhile, so a busy queue never keeps a thread from other work.
void SerialQueue::run_next(std::shared_ptr<State> state) {
  Job job;
  {
    std::lock_guard lock(state->mutex);
    job = std::move(state->jobs.front());
    state->jobs.pop_front();
  }
  job();
  job = nullptr;  // its captures go before the next job starts
  std::lock_guard lock(state->mutex);
  if (state->jobs.empty()) {
    state->running = false;
    return;
  }
  boost::asio::post(state->executor, [state] { run_next(state); });
}

}  // namespace hm
