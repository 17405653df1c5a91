#include "transport/LocalListener.h"

#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/Ipc/IServerListener.h"

namespace brix::corekit::wirex {

LocalListener::LocalListener(std::string endpoint, Ipc::IServerListener& listener, const char* kind)
    : endpoint_(std::move(endpoint)), listener_(listener), kind_(kind) {}

LocalListener::~LocalListener() = default;

namespace {
// The listener whose AcceptWaiting runs on this thread, if any.
thread_local const LocalListener* drivenHere = nullptr;
}  // namespace

LocalListener::DrivingHere::DrivingHere(const LocalListener& listener) : previous_(drivenHere) {
  drivenHere = &listener;
}

LocalListener::DrivingHere::~DrivingHere() { drivenHere = previous_; }

LocalListener::Accepting LocalListener::AcceptWaiting(std::size_t, bool) { return Accepting::kStopped; }

void LocalListener::Hand(std::shared_ptr<NativeDataConnection> dataConnection) {
  if (accepted_) {
    accepted_(std::move(dataConnection));
  } else {
    listener_.ClientConnected(std::move(dataConnection));
  }
}

void LocalListener::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (acceptThread_ == std::this_thread::get_id() || drivenHere == this) {
    throw std::logic_error(std::string(kind_) + "::Start called from its own accept thread");
  }
  stopped_.wait(lock, [this] { return state_ != State::kStopping; });
  if (state_ == State::kRunning) {
    throw std::logic_error(std::string(kind_) + "::Start: already listening on " + endpoint_);
  }
  OpenEndpoint();
  state_ = State::kRunning;
}

void LocalListener::StartAcceptThread(std::function<void()> loop) {
  thread_ = std::thread(std::move(loop));
  acceptThread_ = thread_.get_id();
}

void LocalListener::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (acceptThread_ == std::this_thread::get_id() || drivenHere == this) {
    throw std::logic_error(std::string(kind_) + "::Stop called from its own accept thread");
  }
  stopped_.wait(lock, [this] { return state_ != State::kStopping; });
  if (state_ != State::kRunning) return;
  state_ = State::kStopping;
  std::thread thread = std::move(thread_);
  lock.unlock();

  // The accept thread may be inside ClientConnected: no lock is held while
  // it finishes and is joined, nor while the endpoint is given up (a Start
  // meanwhile waits for the stop to end, so it finds the endpoint free).
  WakeAcceptLoop();
  // A listener driven from outside has no accept thread.
  if (thread.joinable()) thread.join();
  CloseEndpoint();

  lock.lock();
  acceptThread_ = std::thread::id();
  state_ = State::kStopped;
  lock.unlock();
  stopped_.notify_all();
  listener_.Disconnected();
}

}  // namespace brix::corekit::wirex
