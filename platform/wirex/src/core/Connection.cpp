#include "core/Connection.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/IReceiver.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/LittleEndian.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ReplyCarriesReferences.h"
#include "core/DeadlineNote.h"
#include "kovo/qel/qel.h"

namespace brix::corekit::wirex {
namespace {

// The call a request makes, from its header (object id, module number,
// method number): `object 5, module "vexo", method 2`. Only this end knows
// the module's name. Empty for a request too short for a header.
std::string CallOf(const ByteStream& request, const std::vector<std::string>& modules) {
  constexpr std::size_t kHeaderBytes = 9;
  if (request.Size() < kHeaderBytes) return std::string();
  const std::uint8_t* at = request.Data();
  const std::uint8_t module = at[4];
  const std::string moduleName =
      module < modules.size() ? "\"" + modules[module] + "\"" : std::to_string(static_cast<unsigned>(module));
  return "object " + std::to_string(ReadLittleEndianInt32(at)) + ", module " + moduleName + ", method " +
         std::to_string(ReadLittleEndianInt32(at + 5));
}

// What a channel's failure says, with the call named after its kind
// ("remote call failed (object 5, module \"vexo\", method 2): ..."): the
// kind stays first, for code that matches it. A request too short for a
// header is left unnamed.
std::string WithCall(const std::string& text, const ByteStream& request, const std::vector<std::string>& modules) {
  const std::string::size_type colon = text.find(": ");
  const std::string call = CallOf(request, modules);
  if (call.empty() || text.rfind("remote call ", 0) != 0 || colon == std::string::npos) return text;
  return text.substr(0, colon) + " (" + call + ")" + text.substr(colon);
}

// The text of an exception that is no std::exception: it crosses to the
// client, so a type name is cut to a bound.
std::string NotStandardException() {
  std::string text = "an exception not derived from std::exception";
#if defined(__GNUC__) || defined(__clang__)
  constexpr std::size_t kMaxTypeName = 200;
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = -1;
    const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                           std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type->name();
    if (name.size() > kMaxTypeName) name = name.substr(0, kMaxTypeName) + "...";
    text += " (type " + name + ")";
  }
#endif
  return text;
}

}  // namespace

Channel::~Channel() = default;

std::shared_ptr<Connection> Connection::MakeClientEnd(std::vector<std::string> modules,
                                                      std::unique_ptr<Channel> channel) {
  if (!channel) throw std::invalid_argument("Connection: a client end needs a channel");
  return std::make_shared<Connection>(false, std::move(modules), std::move(channel), std::weak_ptr<IReceiver>(), 1);
}

std::shared_ptr<Connection> Connection::MakeServerEnd(std::vector<std::string> modules,
                                                      std::weak_ptr<IReceiver> receiver, std::size_t maxStubs) {
  return std::make_shared<Connection>(true, std::move(modules), nullptr, std::move(receiver), maxStubs);
}

Connection::Connection(bool server, std::vector<std::string> modules, std::unique_ptr<Channel> channel,
                       std::weak_ptr<IReceiver> receiver, std::size_t maxStubs)
    : server_(server),
      modules_(std::move(modules)),
      channel_(std::move(channel)),
      stubs_(maxStubs),
      receiver_(std::move(receiver)) {
  // Module numbers are one byte on the wire.
  if (modules_.size() > 256) throw std::invalid_argument("Connection: more than 256 modules");
  if (server_) {
    internal::CountServerEnds(1);
  } else {
    internal::CountClientEnds(1);
  }
}

Connection::~Connection() { CloseEnd(false); }

std::shared_ptr<ByteStream> Connection::Allocate(int size) {
  if (size < 0) throw std::invalid_argument("Allocate: negative size " + std::to_string(size));
  return std::make_shared<ByteStream>(static_cast<std::size_t>(size));
}

std::shared_ptr<ByteStream> Connection::Send(std::shared_ptr<ByteStream> request, bool) {
  if (server_) throw std::logic_error("Send on a server end: calls travel from the client end only");
  if (!request) throw std::invalid_argument("Send: empty request");
  // `request` is held until Send returns, so its key names no other request.
  const std::uintptr_t key = DeadlineNote::KeyOf(*request);
  std::shared_ptr<ByteStream> reply;
  try {
    reply = channel_->Call(request);
  } catch (const RemoteCallError& e) {
    throw RemoteCallError(WithCall(e.what(), *request, modules_));
  }
  if (reply) return reply;
  // An empty reply under a scope's note: this call passed the thread's
  // ScopedCallDeadline. Raised here, for every caller of Send alike (get
  // cannot say it with its empty reference). The channel closed the
  // connection only for a call whose reply carries references. A note of
  // WIREX_CALL_TIMEOUT_MS stays for the proxy, which decides how its call
  // reports a lost connection.
  const std::optional<CallDeadline> noted = DeadlineNote::Find(key);
  if (noted && noted->source == CallDeadline::Source::kScope) {
    DeadlineNote::Clear();
    std::string call = CallOf(*request, modules_);
    if (call.empty()) call = "a request of " + std::to_string(request->Size()) + " bytes";
    throw DeadlineExceededError(call, *noted, ReplyCarriesReferences::Active());
  }
  return reply;
}

void Connection::Free(std::shared_ptr<ByteStream>) {}

std::uint8_t Connection::GetModuleId(const std::string& moduleName) {
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i] == moduleName) return static_cast<std::uint8_t>(i);
  }
  throw std::invalid_argument("GetModuleId: module \"" + moduleName + "\" is not in the connection's module list");
}

bool Connection::IsServer() const { return server_; }

std::shared_ptr<IStub> Connection::GetOrCreateStub(void* object, const std::string& interfaceName,
                                                   StubFactory factory) {
  if (!server_) throw std::logic_error("GetOrCreateStub on a client end: stubs live on server ends");
  return stubs_.GetOrCreate(object, interfaceName, factory, shared_from_this());
}

std::shared_ptr<IStub> Connection::GetStub(int objectId) { return server_ ? stubs_.Get(objectId) : nullptr; }

void Connection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count, const std::string&) {
  if (!server_) throw std::logic_error("DecreaseStubReferenceCount on a client end: stubs live on server ends");
  stubs_.Decrease(stub, count);
}

std::shared_ptr<IProxy> Connection::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  if (server_) throw std::logic_error("GetOrCreateProxy on a server end: proxies live on client ends");
  return proxies_.GetOrCreate(objectId, factory, shared_from_this());
}

void Connection::RemoveProxy(int objectId) {
  if (!server_) proxies_.Remove(objectId);
}

void Connection::PublishRegistered(void* object, const std::string& interfaceName, const StubFactory& factory) {
  if (!server_) throw std::logic_error("PublishRegistered on a client end");
  if (!factory) throw std::invalid_argument("PublishRegistered: empty stub factory");
  stubs_.AddRegistered(factory(object, 0, shared_from_this()), object, interfaceName);
}

DispatchOutcome Connection::Dispatch(const std::shared_ptr<ByteStream>& request) {
  DispatchOutcome outcome;
  if (!server_ || !request) return outcome;
  {
    // A registration that is gone (its connector destroyed) counts as a
    // closed end; the receiver is not kept alive by the call.
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    if (closed_.load(std::memory_order_relaxed) || receiver_.expired()) return outcome;
  }
  // With call logging off, nothing below reads a clock.
  const bool logging = internal::CallLoggingOn();
  const auto started = logging ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  int loggedId = 0;
  std::size_t loggedSize = 0;
  std::uint8_t header[9] = {};
  try {
    request->Seek(0);
    if (logging) {
      // What the record names is read before the stub takes the request.
      loggedSize = request->Size();
      if (loggedSize >= sizeof header) std::memcpy(header, request->Data(), sizeof header);
    }
    outcome.reply = ToStub(request, shared_from_this(), loggedId);
    if (outcome.reply) {
      outcome.reply->Seek(0);
      outcome.kind = DispatchOutcome::Kind::kReply;
    } else {
      outcome.kind = DispatchOutcome::Kind::kNotHandled;
    }
  } catch (const ClosedConnectionError&) {
    outcome.kind = DispatchOutcome::Kind::kClosed;
    outcome.reply.reset();
  } catch (const std::exception& e) {
    outcome.kind = DispatchOutcome::Kind::kFailed;
    outcome.reply.reset();
    outcome.error = e.what();
  } catch (...) {
    outcome.kind = DispatchOutcome::Kind::kFailed;
    outcome.reply.reset();
    outcome.error = NotStandardException();
  }
  // An end closed while the call ran (the registration withdrawn, the peer
  // gone) fails its call in ways the stub cannot tell from its own faults:
  // the object's id no longer found, a stub refused, a stub's own wrapping
  // of either. The caller is told what happened: the connection was lost.
  if (outcome.kind == DispatchOutcome::Kind::kFailed && IsClosed()) {
    outcome.kind = DispatchOutcome::Kind::kClosed;
    outcome.error.clear();
  }
  // A peer that made this end reach its stub limit loses the connection
  // (this call still gets its answer); the limit protects the process.
  if (stubs_.ReachedLimit()) CloseEnd(true);
  if (logging) LogServed(loggedId, loggedSize >= sizeof header ? header : nullptr, loggedSize, outcome, started);
  return outcome;
}

std::shared_ptr<ByteStream> Connection::ToStub(const std::shared_ptr<ByteStream>& request,
                                              std::shared_ptr<ConnectionHandler> connection, int& objectId,
                                              IReceiver* logTo) {
  objectId = IntMarshaller::Decode(request, connection);
  if (logTo != nullptr) logTo->LogCall(*connection, objectId, *request);
  std::shared_ptr<IStub> stub = connection->GetStub(objectId);
  if (!stub) throw RemoteCallError("no object with id " + std::to_string(objectId) + " on this connection");
  return stub->Receive(request, std::move(connection));
}

void Connection::LogServed(int objectId, const std::uint8_t* header, std::size_t size, const DispatchOutcome& outcome,
                           std::chrono::steady_clock::time_point started) const {
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  std::string text = "server end: call from " + peer_ + " to object " + std::to_string(objectId);
  if (header != nullptr) {
    // The request's header: object id, module number, method number.
    const std::uint8_t module = header[4];
    const std::int32_t method = ReadLittleEndianInt32(header + 5);
    text += ", module ";
    // A module's name came with the peer's hello: bounded here, escaped by
    // the log layer.
    text += module < modules_.size() ? "\"" + modules_[module].substr(0, 64) + "\"" : std::to_string(module);
    text += " method " + std::to_string(method);
  }
  text += " (" + std::to_string(size) + " bytes): ";
  switch (outcome.kind) {
    case DispatchOutcome::Kind::kReply:
      text += "replied with " + std::to_string(outcome.reply ? outcome.reply->Size() : 0) + " bytes";
      break;
    case DispatchOutcome::Kind::kNotHandled:
      text += "not handled";
      break;
    case DispatchOutcome::Kind::kFailed:
      text += "failed: " + outcome.error.substr(0, 200);
      break;
    case DispatchOutcome::Kind::kClosed:
      text += "the connection closed";
      break;
  }
  text += " in " + std::to_string(took) + " us";
  qel_trc_log(__FILE__, __LINE__, WIREX_FUNCTION, "WIREX", qel_trc_msg(text.c_str()));
}

void Connection::Close() { CloseEnd(true); }

bool Connection::IsClosed() const { return closed_.load(std::memory_order_acquire); }

void Connection::CloseEnd(bool notify) {
  std::weak_ptr<IReceiver> receiver;
  {
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    receiver.swap(receiver_);
  }
  if (!server_) {
    channel_->Close();
    internal::CountClientEnds(-1);
    return;
  }
  stubs_.Close();
  internal::CountServerEnds(-1);
  if (!notify) return;
  auto self = weak_from_this().lock();
  auto r = receiver.lock();
  if (!r || !self) return;
  // Close runs in destructors and on connection threads: what the receiver
  // raises is reported, never passed on.
  try {
    r->Disconnected(std::move(self));
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                       std::string("Disconnected raised: ") + e.what());
  } catch (...) {
    internal::LogError(__FILE__, __LINE__, WIREX_FUNCTION, internal::kLogThread,
                       "Disconnected raised an unknown exception");
  }
}

}  // namespace brix::corekit::wirex
