#include "transport/windows/PipeDataConnection.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/ConnectError.h"
#include "core/ServerNotTrusted.h"
#include "transport/PeerTrust.h"
#include "transport/windows/WindowsError.h"
#include "transport/windows/WindowsHandle.h"
#include "transport/windows/WindowsSecurity.h"

namespace brix::corekit::wirex {

namespace {

// Largest piece handed to one ReadFile or WriteFile; more is moved in a loop.
constexpr std::size_t kMaxPiece = std::size_t{1} << 20;

// Milliseconds to wait from now until `deadline`, rounded up so that a wait
// never ends before it, and kept below INFINITE (a far deadline is waited
// for in several rounds); 0 once it has passed.
DWORD MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<DWORD>(ms);
}

// Waits until the overlapped operation is over, whether it completed or was
// cancelled: only then may its buffer and OVERLAPPED go. True when it
// transferred data (`moved` bytes), false with the error otherwise.
// `event` is the operation's own event, without the mark in its low bit.
bool Finish(HANDLE pipe, OVERLAPPED& overlapped, HANDLE event, DWORD& moved, DWORD& error) {
  for (;;) {
    moved = 0;
    if (::GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) return true;
    error = ::GetLastError();
    if (error != ERROR_IO_INCOMPLETE && error != ERROR_IO_PENDING) return false;
    // Not over yet: wait for its event.
    ::WaitForSingleObject(event, INFINITE);
  }
}

// The event of an operation that waits for itself. The low bit set tells
// the system to queue no completion packet for it, even when the handle is
// tied to a completion port (a server loop's): the loop never sees the
// OVERLAPPED of a caller's stack.
HANDLE Unqueued(HANDLE event) { return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1); }

std::string ConnectText(const std::string& endpoint, const std::string& why) {
  return "cannot connect to " + endpoint + ": " + why;
}

}  // namespace

std::shared_ptr<PipeDataConnection> PipeDataConnection::Connect(const std::string& endpoint, int timeoutMs) {
  if (endpoint.empty() || endpoint.find('\0') != std::string::npos) {
    throw ConnectError(ConnectText(endpoint, "not a usable pipe name"));
  }
  const std::wstring name = WindowsSecurity::Widen(endpoint);
  const bool bounded = timeoutMs > 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bounded ? timeoutMs : 0);
  const std::string late = "the server did not answer within " + std::to_string(timeoutMs) + " ms";

  WindowsHandle pipe;
  for (;;) {
    // Identification level only: the server may learn who connects, but can
    // never act as this user.
    pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      throw ConnectError(ConnectText(endpoint, "no server listens there (" + WindowsErrorText(error) + ")"));
    }
    if (error != ERROR_PIPE_BUSY) throw ConnectError(ConnectText(endpoint, WindowsErrorText(error)));
    // Every instance is taken: wait for the server to offer the next one.
    DWORD waitMs = NMPWAIT_WAIT_FOREVER;
    if (bounded) {
      waitMs = MillisecondsUntil(deadline);
      if (waitMs == 0) throw ConnectTimeout(ConnectText(endpoint, late));
    }
    if (!::WaitNamedPipeW(name.c_str(), waitMs)) {
      const DWORD waitError = ::GetLastError();
      if (waitError == ERROR_SEM_TIMEOUT) {
        if (bounded && MillisecondsUntil(deadline) == 0) throw ConnectTimeout(ConnectText(endpoint, late));
        continue;
      }
      // The server went away meanwhile: the next CreateFile says so.
      if (waitError == ERROR_FILE_NOT_FOUND) continue;
      throw ConnectError(ConnectText(endpoint, "waiting for a free instance failed: " + WindowsErrorText(waitError)));
    }
  }

  // The pipe namespace is shared by all users, and a server of another user
  // could have taken the name first: talk only to a server of this user,
  // as the private runtime folder guarantees on POSIX systems.
  ULONG serverPid = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &serverPid)) {
    throw ServerNotTrusted(ConnectText(endpoint, "the server's process cannot be told: " + WindowsErrorText(::GetLastError())));
  }
  WindowsSecurity::Sid serverSid;
  DWORD error = 0;
  if (!WindowsSecurity::ProcessUserSid(serverPid, serverSid, error)) {
    throw ServerNotTrusted(ConnectText(endpoint, "the user of server pid " + std::to_string(serverPid) +
                                                 " cannot be read: " + WindowsErrorText(error)));
  }
  const PeerIdentity server = WindowsSecurity::Identity(serverPid, serverSid);
  switch (PeerTrust::Check(server)) {
    case PeerTrust::Verdict::kTrusted:
      break;
    case PeerTrust::Verdict::kUserUnknown:
      throw ServerNotTrusted(ConnectText(endpoint, "the user of server pid " + std::to_string(serverPid) +
                                                   " cannot be read: " + WindowsErrorText(ERROR_INVALID_SID)));
    case PeerTrust::Verdict::kOtherUser:
      throw ServerNotTrusted(ConnectText(endpoint, "it is served by pid " + std::to_string(serverPid) + " of user " +
                                                   server.user + ", not by this user (" + PeerTrust::ThisUser() + ")"),
                             static_cast<long>(serverPid), server.user);
  }
  auto dataConnection = std::make_shared<PipeDataConnection>(pipe.get(), serverPid, std::move(serverSid));
  pipe.release();
  return dataConnection;
}

PipeDataConnection::PipeDataConnection(void* pipe, unsigned long peerPid, std::vector<std::uint8_t> peerSid)
    : pipe_(pipe), peerPid_(peerPid), peerSid_(std::move(peerSid)) {
  if (!WindowsHandle::Valid(pipe)) throw std::invalid_argument("PipeDataConnection: no pipe handle");
  // Manual-reset events: an operation resets its own before it starts, and
  // the shutdown event stays set for every later wait.
  WindowsHandle readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WindowsHandle writeEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WindowsHandle shutdownEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readEvent || !writeEvent || !shutdownEvent) {
    throw std::runtime_error("PipeDataConnection: events cannot be made: " + WindowsErrorText(::GetLastError()));
  }
  writeOverlapped_ = new OVERLAPPED{};
  readEvent_ = readEvent.release();
  writeEvent_ = writeEvent.release();
  shutdownEvent_ = shutdownEvent.release();
}

PipeDataConnection::~PipeDataConnection() {
  Shutdown();
  ::CloseHandle(readEvent_);
  ::CloseHandle(writeEvent_);
  ::CloseHandle(shutdownEvent_);
  delete static_cast<OVERLAPPED*>(writeOverlapped_);
}

void PipeDataConnection::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  hasDeadline_ = true;
}

void PipeDataConnection::ClearDeadline() { hasDeadline_ = false; }

bool PipeDataConnection::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_) return false;
  ++running_;
  return true;
}

void PipeDataConnection::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--running_ == 0 && shutDown_) idle_.notify_all();
}

bool PipeDataConnection::WriteAll(const void* data, std::size_t size) {
  std::size_t moved = 0;
  // WriteFile takes a non-const buffer pointer only by its signature.
  return Transfer(true, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data)), size, false, nullptr,
                  moved) == ReadOutcome::kRead;
}

bool PipeDataConnection::ReadExact(void* data, std::size_t size) {
  std::size_t moved = 0;
  return Transfer(false, static_cast<std::uint8_t*>(data), size, false, nullptr, moved) == ReadOutcome::kRead;
}

LocalDataConnection::ReadOutcome PipeDataConnection::ReadSome(void* data, std::size_t size, std::size_t& read,
                                                              const Clock::time_point* deadline) {
  read = 0;
  if (size == 0) return ReadOutcome::kEnded;
  return Transfer(false, static_cast<std::uint8_t*>(data), size, true, deadline, read);
}

void PipeDataConnection::BoundWrites(int timeoutMs) { writeBoundMs_ = timeoutMs < 0 ? 0 : timeoutMs; }

LocalDataConnection::ReadOutcome PipeDataConnection::Transfer(bool write, std::uint8_t* at, std::size_t size, bool some,
                                                              const Clock::time_point* deadline, std::size_t& moved) {
  moved = 0;
  if (!Enter()) return ReadOutcome::kEnded;
  struct Running {
    PipeDataConnection& self;
    ~Running() { self.Leave(); }
  } running{*this};

  if (hasDeadline_ && (deadline == nullptr || deadline_ < *deadline)) deadline = &deadline_;
  // A write under BoundWrites has one deadline for all its pieces: a peer
  // that takes a piece now and then does not restart it.
  Clock::time_point writeDeadline{};
  if (write && writeBoundMs_ > 0 && size != 0) {
    writeDeadline = WriteDeadline(Clock::now(), writeBoundMs_, size);
    if (deadline == nullptr || writeDeadline < *deadline) deadline = &writeDeadline;
  }
  const HANDLE event = write ? writeEvent_ : readEvent_;
  const HANDLE waits[2] = {event, shutdownEvent_};
  while (size != 0) {
    if (deadline != nullptr && MillisecondsUntil(*deadline) == 0) {
      timedOut_.store(true, std::memory_order_release);
      return ReadOutcome::kTimedOut;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = Unqueued(event);
    ::ResetEvent(event);
    const DWORD piece = static_cast<DWORD>(std::min(size, kMaxPiece));
    const BOOL started =
        write ? ::WriteFile(pipe_, at, piece, nullptr, &overlapped) : ::ReadFile(pipe_, at, piece, nullptr, &overlapped);
    // A broken pipe (the peer closed it), or no peer at all.
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return ReadOutcome::kEnded;

    // Done at once or pending: the outcome comes from Finish either way, but
    // a pending operation first waits for its event, the shutdown or the
    // deadline.
    bool givenUp = false;
    bool late = false;
    if (!started) {
      for (;;) {
        const DWORD waitMs = deadline != nullptr ? MillisecondsUntil(*deadline) : INFINITE;
        const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, waitMs);
        if (woken == WAIT_OBJECT_0) break;
        if (woken == WAIT_TIMEOUT && deadline != nullptr && MillisecondsUntil(*deadline) != 0) continue;
        givenUp = true;
        late = woken == WAIT_TIMEOUT;
        break;
      }
      if (givenUp) ::CancelIoEx(pipe_, &overlapped);
    }
    DWORD done = 0;
    DWORD error = 0;
    const bool finished = Finish(pipe_, overlapped, event, done, error);
    if (finished) {
      at += done;
      size -= done;
      moved += done;
    }
    if (givenUp) {
      // Bytes that came in while the cancel was on their way are lost with the
      // data connection: it is not used again after a shutdown or a missed
      // deadline.
      if (!late) return ReadOutcome::kEnded;
      timedOut_.store(true, std::memory_order_release);
      return ReadOutcome::kTimedOut;
    }
    // A read of nothing: the peer wrote an empty message or is gone; this
    // transport never writes empty pieces, so treat it as the end.
    if (!finished || done == 0) return ReadOutcome::kEnded;
    if (::WaitForSingleObject(shutdownEvent_, 0) == WAIT_OBJECT_0) return ReadOutcome::kEnded;
    if (some) break;
  }
  return ReadOutcome::kRead;
}

void PipeDataConnection::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  ::SetEvent(shutdownEvent_);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }
  // No operation runs and none can start: the handle can go. A loop's read
  // is cancelled first (its packet still reaches the port, and the loop
  // frees its buffer then). Closing the handle is what tells the peer (its
  // reads fail once it has read what was sent).
  std::lock_guard<std::mutex> lock(mutex_);
  if (attached_) ::CancelIoEx(pipe_, nullptr);
  ::CloseHandle(pipe_);
  pipe_ = nullptr;
}

bool PipeDataConnection::AttachToPort(void* port, std::uintptr_t key, unsigned long& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_) {
    error = ERROR_BROKEN_PIPE;
    return false;
  }
  if (::CreateIoCompletionPort(pipe_, port, static_cast<ULONG_PTR>(key), 0) == nullptr) {
    error = ::GetLastError();
    return false;
  }
  // A reply the pipe takes at once costs no packet; StartRead posts the
  // packet of a read done at once itself.
  if (!::SetFileCompletionNotificationModes(pipe_, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) {
    error = ::GetLastError();
    return false;
  }
  attached_ = true;
  port_ = port;
  key_ = key;
  completesSends_.store(true, std::memory_order_release);
  return true;
}

LocalDataConnection::Started PipeDataConnection::StartSend(const void* data, std::size_t size, std::size_t& taken) {
  taken = 0;
  // Under the lock, so that Shutdown's cancel comes after any write started.
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_ || !attached_ || retired_ || writing_ || size == 0) return Started::kFailed;
  auto* overlapped = static_cast<OVERLAPPED*>(writeOverlapped_);
  *overlapped = OVERLAPPED{};
  const DWORD piece = static_cast<DWORD>(std::min(size, kMaxPiece));
  // WriteFile takes a non-const buffer pointer only by its signature.
  if (::WriteFile(pipe_, const_cast<void*>(data), piece, nullptr, overlapped)) {
    DWORD written = 0;
    if (!::GetOverlappedResult(pipe_, overlapped, &written, FALSE) || written == 0) return Started::kFailed;
    taken = written;
    return Started::kDone;
  }
  if (::GetLastError() != ERROR_IO_PENDING) return Started::kFailed;
  writing_ = true;
  taken = piece;
  return Started::kPending;
}

bool PipeDataConnection::Retire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (retired_) return false;
  retired_ = true;
  return !writing_;
}

bool PipeDataConnection::EndWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  writing_ = false;
  return retired_;
}

bool PipeDataConnection::StartRead(void* overlapped, void* data, std::size_t size) {
  // Under the lock, so that Shutdown's cancel comes after any read started.
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_ || !attached_) return false;
  const DWORD piece = static_cast<DWORD>(std::min(size, kMaxPiece));
  auto* read = static_cast<OVERLAPPED*>(overlapped);
  if (!::ReadFile(pipe_, data, piece, nullptr, read)) return ::GetLastError() == ERROR_IO_PENDING;
  // Done at once: the port skips it, so its packet is posted here.
  DWORD bytes = 0;
  if (!::GetOverlappedResult(pipe_, read, &bytes, FALSE)) return false;
  return ::PostQueuedCompletionStatus(static_cast<HANDLE>(port_), bytes, static_cast<ULONG_PTR>(key_), read) != FALSE;
}

bool PipeDataConnection::Available(std::size_t& bytes) {
  bytes = 0;
  if (!Enter()) return false;
  DWORD available = 0;
  const BOOL peeked = ::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr);
  Leave();
  if (!peeked) return false;
  bytes = available;
  return true;
}

PeerIdentity PipeDataConnection::Peer() const { return WindowsSecurity::Identity(peerPid_, peerSid_); }

std::string PipeDataConnection::PeerDescription() const {
  std::call_once(describeOnce_, [this] {
    description_ = std::string("pid ") + (peerPid_ == 0 ? std::string("unknown") : std::to_string(peerPid_)) +
                   " user " + WindowsSecurity::AccountName(peerSid_);
  });
  return description_;
}

}  // namespace brix::corekit::wirex
