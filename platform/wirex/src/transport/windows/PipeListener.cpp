#include "transport/windows/PipeListener.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "core/LogCodes.h"
#include "core/LiveCounters.h"
#include "core/PeerEntryLimiter.h"
#include "transport/PeerTrust.h"
#include "transport/windows/PipeDataConnection.h"
#include "transport/windows/PipeName.h"
#include "transport/windows/WindowsError.h"
#include "transport/windows/WindowsHandle.h"
#include "transport/windows/WindowsSecurity.h"
#include "wire/Frame.h"

namespace brix::corekit::wirex {

namespace {

// Pause before trying again after an instance could not be made or a
// connect failed for a reason other than the client giving up; Stop still
// ends the pause at once.
constexpr DWORD kBackoffMilliseconds = 100;
// The system's buffer sizes of one instance, each way.
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// Longest wait for a refused peer's pipe to take the refusal.
constexpr int kRefusalMilliseconds = 100;

// The identity of whoever opened the pipe, when its process cannot be
// examined: the client's token as the server may see it (clients of this
// transport connect at identification level).
bool OpenerSid(HANDLE pipe, WindowsSecurity::Sid& sid, DWORD& error) {
  if (!::ImpersonateNamedPipeClient(pipe)) {
    error = ::GetLastError();
    return false;
  }
  HANDLE token = nullptr;
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  if (!opened) error = ::GetLastError();
  // The accept thread must never go on as the client.
  if (!::RevertToSelf()) std::terminate();
  if (!opened) return false;
  WindowsHandle owned(token);
  return WindowsSecurity::TokenUserSid(owned.get(), sid, error);
}

// Tells a refused peer why, in one frame it may read before its hello is
// answered (as the socket listener does), then closes the pipe. Bounded: a
// fresh instance has room for this much, and a peer that left misses it.
void TellRefused(WindowsHandle& pipe, ULONG pid, WindowsSecurity::Sid sid, const std::string& reason) {
  try {
    auto dataConnection = std::make_shared<PipeDataConnection>(pipe.get(), pid, std::move(sid));
    pipe.release();
    dataConnection->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefusalMilliseconds));
    Frame::WriteText(*dataConnection, FrameKind::kRefused, 0, reason);
  } catch (const std::exception&) {
    // The peer is refused all the same; the entry is written already.
  }
}

}  // namespace

struct PipeListener::Run {
  std::wstring name;
  WindowsSecurity::PrivateAttributes security;
  // Held while the listener runs: a second server of this session for the
  // same endpoint finds it (see Start).
  WindowsHandle claim;
  WindowsHandle stop;
  WindowsHandle connected;
  // The first instance, made by Start; the accept loop owns it from then on.
  WindowsHandle first;

  // A new instance of the pipe; no handle (with `error`) when it cannot be made.
  WindowsHandle NewInstance(bool first, DWORD& error) {
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    WindowsHandle instance(::CreateNamedPipeW(name.c_str(), openMode,
                                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                              PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0,
                                              security.get()));
    if (!instance) error = ::GetLastError();
    return instance;
  }
};

PipeListener::PipeListener(std::string endpoint, Ipc::IServerListener& listener)
    : LocalListener(std::move(endpoint), listener, "PipeListener") {}

PipeListener::~PipeListener() { Stop(); }

void PipeListener::OpenEndpoint() {
  const std::string served = "service pipe " + Path() + " is already served by a live process";

  auto run = std::make_unique<Run>();
  run->name = WindowsSecurity::Widen(Path());
  // The claim: a named mutex per endpoint, machine-wide, private to this
  // user and gone with its process like the pipe. It refuses a second
  // server, which FILE_FLAG_FIRST_PIPE_INSTANCE alone cannot: wine does not
  // enforce that flag, and on Windows it also refuses a server whose
  // previous run still has connections open.
  const std::wstring claimName = WindowsSecurity::Widen(PipeName::ClaimName(Path()));
  run->claim.reset(::CreateMutexW(run->security.get(), FALSE, claimName.c_str()));
  const DWORD claimError = ::GetLastError();
  if (!run->claim) {
    if (claimError == ERROR_ACCESS_DENIED) throw std::runtime_error(served + " (of another user)");
    throw std::runtime_error("service pipe " + Path() + " cannot be claimed: " + WindowsErrorText(claimError));
  }
  if (claimError == ERROR_ALREADY_EXISTS) throw std::runtime_error(served);

  DWORD error = 0;
  run->first = run->NewInstance(true, error);
  if (!run->first && error == ERROR_ACCESS_DENIED) {
    // Instances of the name outlive their listener while the connections
    // made through them live (a server that stopped and starts again, in
    // this process or another of this user). Nobody serves the name, as the
    // claim was free: join them. A pipe of another user refuses us the
    // right to add an instance, so this still fails for it.
    run->first = run->NewInstance(false, error);
  }
  if (!run->first) {
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) throw std::runtime_error(served);
    throw std::runtime_error("service pipe " + Path() + " cannot be created: " + WindowsErrorText(error));
  }
  run->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  run->connected.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!run->stop || !run->connected) {
    throw std::runtime_error("service pipe " + Path() + ": events cannot be made: " +
                             WindowsErrorText(::GetLastError()));
  }
  Run& running = *run;
  StartAcceptThread([this, &running] { AcceptLoop(running); });
  run_ = std::move(run);
}

void PipeListener::WakeAcceptLoop() { ::SetEvent(run_->stop.get()); }

// The claim and the events go with the run.
void PipeListener::CloseEndpoint() { run_.reset(); }

void PipeListener::AcceptLoop(Run& run) {
  static const char* const kFunction = WIREX_FUNCTION;
  WindowsHandle instance = std::move(run.first);
  // One log entry per run of failures, not per retry.
  bool reported = false;
  const auto backOff = [&run] { return ::WaitForSingleObject(run.stop.get(), kBackoffMilliseconds) != WAIT_OBJECT_0; };

  for (;;) {
    if (!instance) {
      DWORD error = 0;
      instance = run.NewInstance(false, error);
      if (!instance) {
        if (!reported) {
          internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                             "service pipe " + Path() + ": cannot make an instance for the next peer: " +
                                 WindowsErrorText(error) + "; retrying shortly");
          reported = true;
        }
        if (!backOff()) return;
        continue;
      }
    }

    OVERLAPPED overlapped{};
    overlapped.hEvent = run.connected.get();
    ::ResetEvent(overlapped.hEvent);
    bool connected = ::ConnectNamedPipe(instance.get(), &overlapped) != FALSE;
    DWORD error = connected ? 0 : ::GetLastError();
    // A client that came between CreateNamedPipe and ConnectNamedPipe.
    if (error == ERROR_PIPE_CONNECTED) connected = true;
    if (!connected && error == ERROR_IO_PENDING) {
      const HANDLE waits[2] = {run.stop.get(), run.connected.get()};
      const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0 + 1) {
        // Stop (or a failed wait): the pending connect is cancelled and
        // waited for before its OVERLAPPED and the instance go.
        ::CancelIoEx(instance.get(), &overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(instance.get(), &overlapped, &ignored, TRUE);
        if (woken == WAIT_OBJECT_0) return;
        internal::LogError(
            __FILE__, __LINE__, kFunction, internal::kLogEndpointError,
            "service pipe " + Path() + ": waiting for peers failed: " + WindowsErrorText(::GetLastError()));
        if (!backOff()) return;
        instance.reset();
        continue;
      }
      DWORD ignored = 0;
      connected = ::GetOverlappedResult(instance.get(), &overlapped, &ignored, FALSE) != FALSE;
      error = connected ? 0 : ::GetLastError();
    }
    if (!connected) {
      // ERROR_NO_DATA: the client closed its end before being taken; a
      // fresh instance serves the next one.
      instance.reset();
      if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE) {
        if (!reported) {
          internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                             "service pipe " + Path() + ": cannot accept a peer: " + WindowsErrorText(error));
          reported = true;
        }
        if (!backOff()) return;
      }
      continue;
    }
    reported = false;
    // The next instance is made before this peer is looked at, so clients
    // always find one waiting (and the name never lapses while we serve).
    WindowsHandle accepted = std::move(instance);
    DWORD nextError = 0;
    instance = run.NewInstance(false, nextError);
    Admit(accepted.release());
  }
}

void PipeListener::Admit(void* pipeHandle) {
  static const char* const kFunction = WIREX_FUNCTION;
  WindowsHandle pipe(pipeHandle);
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe.get(), &pid)) {
    LiveCounters::Count(LiveCounters::Event::kRefusedCredentials);
    PeerEntryLimiter::Log(__FILE__, __LINE__, kFunction, internal::kLogPeerRefused,
                          "refused a connection to " + Path() +
                              ": the peer's process cannot be told: " + WindowsErrorText(::GetLastError()));
    TellRefused(pipe, 0, {}, "the server cannot tell this client's process");
    return;
  }
  WindowsSecurity::Sid sid;
  DWORD processError = 0;
  if (pid == 0 || !WindowsSecurity::ProcessUserSid(pid, sid, processError)) {
    // The process may be gone already or closed to us; the token it opened
    // the pipe with still tells who it is.
    DWORD openerError = 0;
    if (!OpenerSid(pipe.get(), sid, openerError)) {
      LiveCounters::Count(LiveCounters::Event::kRefusedCredentials);
      PeerEntryLimiter::Log(
          __FILE__, __LINE__, kFunction, internal::kLogPeerRefused,
          "refused a connection to " + Path() + " from pid " + std::to_string(pid) +
              ": the peer's credentials cannot be read: " + WindowsErrorText(pid == 0 ? openerError : processError));
      TellRefused(pipe, pid, {}, "the server cannot read this client's credentials");
      return;
    }
  }
  const PeerIdentity peer = WindowsSecurity::Identity(pid, sid);
  switch (PeerTrust::Check(peer)) {
    case PeerTrust::Verdict::kTrusted:
      break;
    case PeerTrust::Verdict::kUserUnknown:
      LiveCounters::Count(LiveCounters::Event::kRefusedCredentials);
      // A SID that the system read but cannot put in words.
      PeerEntryLimiter::Log(__FILE__, __LINE__, kFunction, internal::kLogPeerRefused,
                            "refused a connection to " + Path() + " from pid " + std::to_string(pid) +
                                ": the peer's credentials cannot be read: " + WindowsErrorText(ERROR_INVALID_SID));
      TellRefused(pipe, pid, {}, "the server cannot read this client's credentials");
      return;
    case PeerTrust::Verdict::kOtherUser: {
      LiveCounters::Count(LiveCounters::Event::kRefusedOtherUser);
      // Logged before the handle closes, so the peer sees its end of the pipe
      // only once the entry is written.
      const std::string self = PeerTrust::ThisUser();
      PeerEntryLimiter::Log(__FILE__, __LINE__, kFunction, internal::kLogPeerRefused,
                            "refused a connection to " + Path() + " from pid " + std::to_string(pid) + " user " +
                                peer.user + ": the server runs as user " + self);
      const std::string reason =
          "the server serves only its own user (" + self + "); this client runs as user " + peer.user;
      TellRefused(pipe, pid, std::move(sid), reason);
      return;
    }
  }
  std::shared_ptr<PipeDataConnection> dataConnection;
  try {
    dataConnection = std::make_shared<PipeDataConnection>(pipe.get(), pid, std::move(sid));
    pipe.release();
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                       "service pipe " + Path() + ": cannot take a peer: " + e.what());
    return;
  }
  // A copy goes to the listener, so that a peer it refuses by throwing sees
  // its end of the pipe only once the entry below is written.
  try {
    Hand(dataConnection);
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                       "service pipe " + Path() + ": a peer could not be served: " + e.what());
  } catch (...) {
    internal::LogError(__FILE__, __LINE__, kFunction, internal::kLogEndpointError,
                       "service pipe " + Path() + ": a peer could not be served");
  }
}

}  // namespace brix::corekit::wirex
