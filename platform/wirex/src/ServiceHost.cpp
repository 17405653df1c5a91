#include "ServiceHost.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "Connection.h"
#include "Frame.h"
#include "LocalTransport.h"
#include "Settings.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/IReceiver.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"

namespace brix::corekit::wirex {
namespace {

// The largest request stream kept for the next call of a connection.
constexpr std::size_t kReusedRequestRoom = 4096;

// Service name -> the host publishing it in this process. The raw pointer
// identifies the owner (also while it is being destroyed); the weak
// reference is how others reach it. Never locked together with a host's lock.
struct RegistryEntry {
  const ServiceHost* owner = nullptr;
  std::weak_ptr<ServiceHost> host;
};

// Never destroyed. A host dies with its connector, and the connector
// instance of an interface library is a static of that library, destroyed at
// process exit after (or before) this file's statics: a registry destroyed
// first would be used after its end by the host's withdrawal.
template <typename T>
T& NeverDestroyed() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = new (storage) T();
  return *object;
}

std::mutex& RegistryMutex() { return NeverDestroyed<std::mutex>(); }

std::map<std::string, RegistryEntry>& Registry() { return NeverDestroyed<std::map<std::string, RegistryEntry>>(); }

void LogSession(const Ipc::DataConnection& link, const std::string& text) {
  internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::ServiceHost::Serve", internal::kLogBadFrame,
                     "connection from " + link.PeerDescription() + ": " + text + "; closing the connection");
}

std::string FrameProblem(ReadStatus status, const FrameHeader& header, std::size_t maxFrameBytes) {
  return std::string("a ") + ToText(status) + " frame (length " + std::to_string(header.length) + ", kind " +
         std::to_string(static_cast<unsigned>(header.kind)) + ", body limit " + std::to_string(maxFrameBytes) + ")";
}

std::string Truncated(const FrameHeader& header) {
  return "a " + std::string(ToText(header.kind)) + " frame cut short (length " + std::to_string(header.length) +
         ", the link ended inside its body)";
}

bool WriteText(Ipc::DataConnection& link, FrameKind kind, std::uint32_t callId, const std::string& text) {
  ByteStream body(text.size());
  body.Write(text.data(), static_cast<unsigned>(text.size()));
  return Frame::Write(link, kind, callId, body);
}

}  // namespace

ServiceHost::ServiceHost() = default;

ServiceHost::~ServiceHost() { Withdraw(); }

std::shared_ptr<ServiceHost> ServiceHost::Find(const std::string& service) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto found = Registry().find(service);
  return found == Registry().end() ? nullptr : found->second.host.lock();
}

void ServiceHost::Publish(Publication publication, std::weak_ptr<IReceiver> receiver) {
  auto next = std::make_shared<const Publication>(std::move(publication));
  bool claimedNow = false;
  {
    // A competing host found here is released after the registry lock, since
    // its destructor takes that lock.
    std::shared_ptr<ServiceHost> holder;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    RegistryEntry& entry = Registry()[next->service];
    holder = entry.host.lock();
    if (holder && holder.get() != this) {
      throw std::runtime_error("service \"" + next->service +
                               "\" is already registered in this process by another connector");
    }
    claimedNow = entry.owner != this;
    entry.owner = this;
    entry.host = weak_from_this();
  }

  // The socket is taken before the publication changes, so a refused socket
  // (a live server elsewhere) leaves this host as it was.
  std::unique_ptr<LocalListener> started;
  bool needListener = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    needListener = !next->socketPath.empty() && (!listener_ || listener_->Path() != next->socketPath);
  }
  if (needListener) {
    try {
      started = LocalTransport::Listen(next->socketPath, *this);
      started->Start();
    } catch (...) {
      if (claimedNow) Unclaim(next->service);
      throw;
    }
  }

  std::shared_ptr<const Publication> previous;
  std::unique_ptr<LocalListener> stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(publication_, next);
    receiver_ = std::move(receiver);
    if (started) {
      stopped = std::exchange(listener_, std::move(started));
    } else if (next->socketPath.empty()) {
      stopped = std::move(listener_);
    }
  }
  if (stopped) stopped->Stop();
  if (previous && previous->service != next->service) Unclaim(previous->service);
}

void ServiceHost::Unclaim(const std::string& service) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto found = Registry().find(service);
  if (found != Registry().end() && found->second.owner == this) Registry().erase(found);
}

void ServiceHost::Withdraw() {
  std::shared_ptr<const Publication> publication;
  std::unique_ptr<LocalListener> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publication.swap(publication_);
    receiver_.reset();
    listener = std::move(listener_);
  }
  if (publication) Unclaim(publication->service);
  // First: once Stop returns no peer is handed over any more, so the
  // sessions taken below are all there are.
  if (listener) listener->Stop();

  std::vector<OpenEnd> ends;
  std::map<const Session*, std::shared_ptr<Session>> sessions;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ends.swap(ends_);
    sessions.swap(sessions_);
    for (auto& [session, thread] : threads_) threads.push_back(std::move(thread));
    threads_.clear();
    for (auto& thread : finished_) threads.push_back(std::move(thread));
    finished_.clear();
  }
  // Outside the lock: shutting the links down wakes the session threads;
  // closing drops stubs (user code) and reports back through Forget.
  for (auto& [raw, session] : sessions) session->link->Shutdown();
  for (auto& open : ends) {
    if (auto end = open.end.lock()) end->Close();
  }
  JoinAll(threads);
}

void ServiceHost::JoinAll(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    // A call that withdraws its own registration runs on a session thread:
    // that thread finishes its call and ends by itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  threads.clear();
}

std::shared_ptr<Connection> ServiceHost::OpenServerEnd(std::vector<std::string> modules) {
  std::shared_ptr<const Publication> publication;
  std::weak_ptr<IReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publication = publication_;
    receiver = receiver_;
  }
  if (!publication) throw ConnectError("the service is not published");
  auto end = Connection::MakeServerEnd(std::move(modules), receiver, publication->maxStubs);
  try {
    end->PublishRegistered(publication->object, publication->objectName, publication->factory);
  } catch (const std::exception& e) {
    end->Close();
    throw ConnectError("service \"" + publication->service + "\" could not publish its object on a new connection: " +
                       e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (publication_) {
      ends_.erase(std::remove_if(ends_.begin(), ends_.end(), [](const OpenEnd& open) { return open.end.expired(); }),
                  ends_.end());
      ends_.push_back(OpenEnd{end.get(), end});
      return end;
    }
  }
  // Withdrawn while the end was being opened.
  end->Close();
  throw ConnectError("service \"" + publication->service + "\" was withdrawn while connecting");
}

void ServiceHost::Forget(const ConnectionHandler* end) {
  std::lock_guard<std::mutex> lock(mutex_);
  ends_.erase(std::remove_if(ends_.begin(), ends_.end(),
                             [end](const OpenEnd& open) { return open.raw == end || open.end.expired(); }),
              ends_.end());
}

void ServiceHost::ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) { Serve(std::move(connection)); }

void ServiceHost::Disconnected() {}

void ServiceHost::Serve(std::shared_ptr<Ipc::DataConnection> link) {
  if (!link) return;
  auto session = std::make_shared<Session>(Session{std::move(link)});
  std::vector<std::thread> reap;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reap.swap(finished_);
    try {
      std::thread& slot = threads_[session.get()];
      try {
        slot = std::thread([self = shared_from_this(), session] { self->RunSession(session); });
        sessions_.emplace(session.get(), session);
      } catch (...) {
        threads_.erase(session.get());
        throw;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  JoinAll(reap);
  if (!failure.empty()) {
    internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::ServiceHost::Serve", internal::kLogThread,
                       "connection from " + session->link->PeerDescription() + " cannot be served: " + failure);
    session->link->Shutdown();
  }
}

void ServiceHost::RunSession(const std::shared_ptr<Session>& session) {
  std::shared_ptr<Connection> end;
  try {
    std::size_t maxFrameBytes = Settings::kDefaultMaxFrameBytes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (publication_) maxFrameBytes = publication_->maxFrameBytes;
    }
    end = Greet(*session, maxFrameBytes);
    if (end) ServeCalls(*session, *end, maxFrameBytes);
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::ServiceHost::Serve", internal::kLogThread,
                       "serving the connection from " + session->link->PeerDescription() + " failed: " + e.what());
  }
  // However the link ended: the peer learns it at once, the end drops its
  // stubs (breaking their cycle with it), and the host keeps nothing.
  session->link->Shutdown();
  if (end) {
    try {
      end->Close();
    } catch (const std::exception& e) {
      internal::LogError(__FILE__, __LINE__, "brix::corekit::wirex::ServiceHost::Serve", internal::kLogThread,
                         std::string("closing a server end failed: ") + e.what());
    }
    end.reset();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(session.get());
  auto found = threads_.find(session.get());
  if (found != threads_.end()) {
    finished_.push_back(std::move(found->second));
    threads_.erase(found);
  }
}

std::shared_ptr<Connection> ServiceHost::Greet(Session& session, std::size_t maxFrameBytes) {
  Ipc::DataConnection& link = *session.link;
  FrameHeader header{};
  ByteStream hello;
  bool truncated = false;
  const ReadStatus status = Frame::Read(link, maxFrameBytes, header, hello, &truncated);
  if (truncated) LogSession(link, Truncated(header));
  if (status == ReadStatus::kClosed) return nullptr;
  if (status != ReadStatus::kOk) {
    LogSession(link, FrameProblem(status, header, maxFrameBytes) + " where the hello belongs");
    return nullptr;
  }
  if (header.kind != FrameKind::kHello) {
    LogSession(link, std::string("a ") + ToText(header.kind) + " frame where the hello belongs");
    return nullptr;
  }
  std::vector<std::string> modules;
  if (!Frame::DecodeHello(hello, modules)) {
    LogSession(link, "a malformed hello (" + std::to_string(hello.Size()) + " bytes)");
    return nullptr;
  }

  std::shared_ptr<Connection> end;
  std::string checksum;
  try {
    end = OpenServerEnd(std::move(modules));
    std::lock_guard<std::mutex> lock(mutex_);
    if (publication_) checksum = publication_->checksum;
  } catch (const std::exception& e) {
    WriteText(link, FrameKind::kRefused, header.callId, e.what());
    return nullptr;
  }
  WriteText(link, FrameKind::kHelloAck, header.callId, checksum);
  return end;
}

void ServiceHost::ServeCalls(Session& session, Connection& end, std::size_t maxFrameBytes) {
  Ipc::DataConnection& link = *session.link;
  // One request stream serves call after call, as long as nothing else kept
  // it (a stub may hold on to its request: the next call then gets a new
  // one) and it has not grown past kReusedRequestRoom, so that a connection
  // never holds a large message between calls.
  std::shared_ptr<ByteStream> request;
  for (;;) {
    if (!request || request.use_count() != 1 || request->Capacity() > kReusedRequestRoom) {
      request = std::make_shared<ByteStream>();
    }
    FrameHeader header{};
    bool truncated = false;
    const ReadStatus status = Frame::Read(link, maxFrameBytes, header, *request, &truncated);
    if (truncated) LogSession(link, Truncated(header));
    if (status == ReadStatus::kClosed) return;
    if (status != ReadStatus::kOk) {
      LogSession(link, FrameProblem(status, header, maxFrameBytes));
      return;
    }
    if (header.kind != FrameKind::kRequest) {
      LogSession(link, std::string("a ") + ToText(header.kind) + " frame where a request belongs");
      return;
    }
    DispatchOutcome outcome = end.Dispatch(request);
    bool written = false;
    switch (outcome.kind) {
      case DispatchOutcome::Kind::kReply:
        written = Frame::Write(link, FrameKind::kReply, header.callId, *outcome.reply);
        break;
      case DispatchOutcome::Kind::kNotHandled: {
        ByteStream empty;
        written = Frame::Write(link, FrameKind::kNotHandled, header.callId, empty);
        break;
      }
      case DispatchOutcome::Kind::kFailed:
        written = WriteText(link, FrameKind::kFailed, header.callId, outcome.error);
        break;
      case DispatchOutcome::Kind::kClosed:
        return;
    }
    if (!written || end.IsClosed()) return;
  }
}

}  // namespace brix::corekit::wirex
