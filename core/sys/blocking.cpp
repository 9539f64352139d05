#include "core/sys/blocking.hpp"

#include "core/sys/io_threads.hpp"

#include <algorithm>

namespace hm {

PoolSizing pool_sizing_for(std::size_t processors) {
  // Threads that CPU-bound jobs can never take: a file read or a store operation finds
  // one while every processor is busy ranking.
  constexpr std::size_t io_threads_left = 4;
  PoolSizing sizing;
  // One processor is left to the network threads and the I/O work.
  sizing.cpu_jobs = std::max<std::size_t>(1, processors > 0 ? processors - 1 : 0);
  sizing.threads = sizing.cpu_jobs + io_threads_left;
  return sizing;
}

namespace {
const PoolSizing& process_sizing() {
  static const PoolSizing sizing = pool_sizing_for(usable_processors());
  return sizing;
}
}  // namespace

BlockingPool& blocking_pool() {
  static BlockingPool pool(process_sizing().threads);
  return pool;
}

JobQueue& cpu_jobs() {
  // Built after the pool, so it goes before it at exit.
  static JobQueue queue(blocking_pool(), process_sizing().cpu_jobs);
  return queue;
}

// Shared with the steps posted to the pool, so the queue's owner may go first.
struct JobQueue::State : std::enable_shared_from_this<State> {
  State(boost::asio::thread_pool::executor_type e, std::size_t n) : executor(e), at_once(n) {}
  boost::asio::thread_pool::executor_type executor;
  const std::size_t at_once;
  mutable std::mutex mutex;
  std::deque<Job> jobs;
  std::size_t runners = 0;  // steps posted or running: each takes the next job itself
};

JobQueue::JobQueue(BlockingPool& pool, std::size_t at_once)
    : state_(std::make_shared<State>(pool.executor(), std::max<std::size_t>(1, at_once))) {}

std::size_t JobQueue::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

std::size_t JobQueue::at_once() const { return state_->at_once; }

void JobQueue::submit(State& state, Job job) {
  std::lock_guard lock(state.mutex);
  state.jobs.push_back(std::move(job));
  if (state.runners >= state.at_once) return;
  ++state.runners;
  boost::asio::post(state.executor, [s = state.shared_from_this()] { run_next(s); });
}

// One job per step: the next one goes behind whatever else the pool has been given
// meanwhile, so a busy queue never keeps a thread from other work.
void JobQueue::run_next(std::shared_ptr<State> state) {
  Job job;
  {
    std::lock_guard lock(state->mutex);
    // Another runner may have taken the job this one was started for.
    if (state->jobs.empty()) {
      --state->runners;
      return;
    }
    job = std::move(state->jobs.front());
    state->jobs.pop_front();
  }
  job();
  job = nullptr;  // its captures go before the next job starts
  std::lock_guard lock(state->mutex);
  if (state->jobs.empty()) {
    --state->runners;
    return;
  }
  boost::asio::post(state->executor, [state] { run_next(state); });
}

}  // namespace hm
