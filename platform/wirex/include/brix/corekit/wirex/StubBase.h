#pragma once
// Extension API: for interface libraries that build their stubs on the
// runtime; applications do not need it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/Export.h"
#include "brix/corekit/wirex/IStub.h"

namespace brix::corekit::wirex {

class ByteStream;

// The server half of an interface family's binding: what every stub of a
// family has in common. It owns the object pointer, the id, the connection
// and the reference count, and its Receive reads a call's header (the module
// number, not looked at, then the method number) and dispatches: the release
// (kReleaseMethod) it serves itself, every other number through the family's
// method table. A family's stub derives from this base, holds its
// implementation and hands its table to the constructor.
// Ownership: always owned by a shared reference (made with make_shared). The
// stub holds its connection while the connection's stub table holds the
// stub; the runtime breaks that cycle when it drops the stub from the table
// (count at 0 or less, or the connection closes).
// Threading: Receive takes no lock; the count is a plain integer, so the
// runtime must not change it from two threads at once.
class WIREX_API StubBase : public IStub, public std::enable_shared_from_this<StubBase> {
 public:
  // Method number of the release request, the same in every family.
  static constexpr std::int32_t kReleaseMethod = 1;

  // One method of the interface. `request` is positioned at its arguments;
  // the handler hands it back with Free as early as it can and returns the
  // reply. `stub` is the stub the table was given to.
  using Handler = std::shared_ptr<ByteStream> (*)(StubBase& stub, std::shared_ptr<ByteStream> request,
                                                  std::shared_ptr<ConnectionHandler> connection);
  struct Method {
    std::int32_t number;
    Handler handler;
  };
  // What a family's stub answers and who it is in log entries and in the
  // connection's tables. One static object per stub class: every stub keeps
  // one pointer to it.
  struct Binding {
    const char* className;      // fully qualified, for the function of log entries
    const char* component;      // the component of log entries
    int logCode;                // the code of fatal entries
    const char* interfaceName;  // the name the object is published under
    const Method* methods;      // the method table, kReleaseMethod not in it
    std::size_t methodCount;
  };

  ~StubBase() override;

  int GetId() override;
  void* GetObjectPointer() override;
  // Method kReleaseMethod: reads the count, hands it to the runtime and
  // answers with a reply with no content. A number in the table: its
  // handler. Any other number: one fatal entry "Unsupported method" and no
  // reply at all; the request is not handed back. Catches nothing.
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) final;
  // Adds 1; stays at the int32 maximum rather than wrapping.
  void IncreaseReferenceCount() final;
  // Subtracts `count` (unchecked: it comes from a peer's release message),
  // held to the int32 range, and returns the new value; below 0, writes one
  // fatal entry "Negative reference count" on every call.
  int DecreaseReferenceCount(int count) final;
  // True for every flag.
  bool QueryFlag(std::int32_t flag) final;

 protected:
  // `binding` and its table must outlive the stub: a family passes a static one.
  StubBase(void* objectPointer, int objectId, std::shared_ptr<ConnectionHandler> connection, const Binding& binding);

  // Hands `count` to the runtime's DecreaseStubReferenceCount on the stub's
  // own connection, with a shared reference to the stub that keeps it alive
  // until that returns. Throws std::bad_weak_ptr, before calling the
  // runtime, when no shared reference owns the stub.
  void ReleaseReferences(int count);

 private:
  void* objectPointer;
  std::int32_t objectId;
  std::shared_ptr<ConnectionHandler> connectionHandler;
  const Binding* binding;
  std::int32_t referenceCount = 1;
};

}  // namespace brix::corekit::wirex
