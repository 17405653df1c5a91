/*
 * Shares worker threads among clients: each client keeps its own jobs in order, and a line holds
 * the clients that have jobs waiting. Push adds a client to the line, and Next takes one job from
 * a chosen client and counts it as being served. That count is given back by passing the client to
 * the following Next or to Done, once per job.
 */
#include "host/FairQueue.h"

#include <utility>

#include "host/ServerSession.h"

namespace brix::corekit::wirex {

FairQueue::FairQueue(std::size_t share, std::size_t batch)
    : share_(share == 0 ? 1 : share), batch_(batch == 0 ? 1 : batch) {}

void FairQueue::Push(const std::shared_ptr<Client>& client, const std::shared_ptr<ServerSession>& session,
                     std::vector<FrameReader::Whole>& requests, std::size_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) client->jobs_.push_back(Job{session, std::move(requests[i])});
  waiting_.fetch_add(count, std::memory_order_relaxed);
  // A client stands in the line at most once; if already listed, it keeps its place and the rest
  // of its turn.
  if (!client->listed_) {
    client->listed_ = true;
    client->turnLeft_ = batch_;
    line_.push_back(client);
  }
}

bool FairQueue::Next(Client* served, std::shared_ptr<Client>& client, Job& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Given back even when no job is found, so Done must not follow for the same job.
  if (served != nullptr) --served->serving_;
  if (line_.empty()) return false;
  // The first in line below its share; when all have theirs, the first.
  std::size_t at = 0;
  for (std::size_t i = 0; i < line_.size(); ++i) {
    // With a share of 2 and clients serving 2 and 1, the second is chosen.
    if (line_[i]->serving_ < share_) {
      at = i;
      break;
    }
  }
  Client& chosen = *line_[at];
  job = std::move(chosen.jobs_.front());
  chosen.jobs_.pop_front();
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  ++chosen.serving_;
  client = line_[at];
  if (chosen.jobs_.empty()) {
    chosen.listed_ = false;
    // With a batch of 2, a client's second job brings turnLeft_ to 0 and moves it back.
    line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (--chosen.turnLeft_ == 0) {
    // Its turn is over: to the back of the line.
    chosen.turnLeft_ = batch_;
    std::shared_ptr<Client> moved = std::move(line_[at]);
    line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(at));
    line_.push_back(std::move(moved));
  }
  return true;
}

void FairQueue::Done(Client* served) {
  if (served == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  --served->serving_;
}

// Running jobs stay counted in serving_; the waiting ones go to the caller, to be destroyed
// outside the lock.
std::vector<FairQueue::Job> FairQueue::Clear() {
  std::vector<Job> jobs;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& client : line_) {
    for (auto& job : client->jobs_) jobs.push_back(std::move(job));
    client->jobs_.clear();
    client->listed_ = false;
  }
  line_.clear();
  waiting_.store(0, std::memory_order_relaxed);
  return jobs;
}

}  // namespace brix::corekit::wirex
