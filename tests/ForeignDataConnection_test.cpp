// A data connection handed to the host through the public seam
// (Ipc::IServerListener::ClientConnected) that is not of the platform's own
// kind: the host sees it through ForeignDataConnection, takes it in or
// refuses it as any peer, and, as no loop reads it, closes it again with one
// entry that says why.
#include "host/ForeignDataConnection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RuntimeTestObjects.h"
#include "brix/corekit/wirex/IReceiver.h"
#include "host/ServiceHost.h"
#include "kovo/qel/CaptureSink.h"
#include "wire/Frame.h"

namespace brix::corekit::wirex {
namespace {

using namespace wirex_test;

// Keeps what it is sent; nothing to read.
class Recorded : public Ipc::DataConnection {
 public:
  bool WriteAll(const void* data, std::size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    written_.insert(written_.end(), bytes, bytes + size);
    return !shutDown_;
  }
  bool ReadExact(void*, std::size_t) override { return false; }
  void Shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
  }
  std::string PeerDescription() const override { return "another transport's peer"; }
  std::vector<std::uint8_t> Written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  bool ShutDown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutDown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> written_;
  bool shutDown_ = false;
};

class QuietReceiver : public IReceiver {
 public:
  void LogCall(const ConnectionHandler&, int, const ByteStream&) override {}
  Stream Receive(Stream, std::shared_ptr<ConnectionHandler>) override { return nullptr; }
  void Disconnected(std::shared_ptr<ConnectionHandler>) override {}
};

TEST(ForeignDataConnectionTest, AHostClosesADataConnectionOfAnotherKindOnceTakenInAndRefusesItAsAnyPeer) {
  const struct {
    const char* name;
    bool published;
  } rows[] = {{"published", true}, {"not published", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kovo::qel::CaptureSink sink;
    int object = 0;
    StubMaker stubs;
    auto receiver = std::make_shared<QuietReceiver>();
    auto host = std::make_shared<ServiceHost>();
    if (row.published) {
      ServiceHost::Publication publication;
      publication.service = std::string("ForeignDataConnectionTest") + row.name;
      publication.objectName = "object";
      publication.object = &object;
      publication.factory = stubs.Factory(Echo);
      publication.modules = {"module"};
      host->Publish(std::move(publication), receiver);
    }
    auto foreign = std::make_shared<Recorded>();
    host->ClientConnected(foreign);
    EXPECT_TRUE(foreign->ShutDown());
    const std::vector<std::uint8_t> written = foreign->Written();
    const auto logs = sink.Logs();
    if (row.published) {
      EXPECT_TRUE(written.empty());
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_NE(logs[0].text.find("connection from another transport's peer cannot be served: the server's event "
                                  "loop serves "),
                std::string::npos)
          << logs[0].text;
    } else {
      // The refusal, where the peer expects the hello's answer.
      ASSERT_GE(written.size(), kFrameHeaderSize);
      EXPECT_EQ(static_cast<FrameKind>(written[4]), FrameKind::kRefused);
      const std::string text(written.begin() + kFrameHeaderSize, written.end());
      EXPECT_EQ(text, "the service is not published");
      EXPECT_TRUE(logs.empty());
    }
    host->Withdraw();
  }
}

}  // namespace
}  // namespace brix::corekit::wirex
