// Arbitrary bytes through a real Unix stream socket into Frame::Read: the
// bytes are written into one end of a socket pair, that end is shut for
// writing, and the other end, wrapped in UnixDataConnection, is read frame by
// frame until the reader stops. Whatever a peer sends, Read must give exactly
// what Frame::Parse gives for the same bytes, must take nothing but the
// header of a refused frame off the socket, and must end (kClosed at the
// latest) once the peer has closed.
//
// The first input byte picks the largest body accepted, as in fuzz_frame.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FrameModel.h"
#include "FuzzSupport.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "transport/posix/UnixDataConnection.h"
#include "wire/Frame.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::Frame;
using brix::corekit::wirex::FrameHeader;
using brix::corekit::wirex::kFrameHeaderSize;
using brix::corekit::wirex::ReadStatus;
using brix::corekit::wirex::UnixDataConnection;

// What is left to read on a socket whose peer has shut its writing side.
std::size_t UnreadBytes(int fd) {
  std::size_t total = 0;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = vpbc::fuzz::Recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

void Run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t maxFrameBytes = static_cast<std::size_t>(data[0]) * 4;
  ++data;
  --size;

  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  // The inputs are far smaller than a socket's buffer, so one write never
  // blocks with nobody reading yet.
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = vpbc::fuzz::Send(fds[1], data + written, size - written);
    FUZZ_CHECK(n > 0);
    written += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(shutdown(fds[1], SHUT_WR) == 0);

  {
    UnixDataConnection reader(fds[0]);
    std::size_t offset = 0;
    for (;;) {
      FrameHeader parsed{};
      std::size_t consumed = 0;
      const ReadStatus parseStatus = Frame::Parse(data + offset, size - offset, maxFrameBytes, parsed, consumed);
      FrameHeader read{};
      ByteStream body;
      const ReadStatus readStatus = Frame::Read(reader, maxFrameBytes, read, body);
      vpbc::fuzz::CheckAgainstModel(data + offset, size - offset, maxFrameBytes, readStatus, read);
      if (parseStatus != ReadStatus::kOk) {
        FUZZ_CHECK(readStatus != ReadStatus::kOk);
        if (size - offset >= kFrameHeaderSize) FUZZ_CHECK(readStatus == parseStatus);
        // A refused header is all that was taken off the socket; the rest of
        // the refused frame is still there, unread.
        const std::size_t left = UnreadBytes(reader.Fd());
        if (readStatus == ReadStatus::kClosed)
          FUZZ_CHECK(left == 0);
        else
          FUZZ_CHECK(left == size - offset - kFrameHeaderSize);
        break;
      }
      FUZZ_CHECK(readStatus == ReadStatus::kOk);
      FUZZ_CHECK(read.length == parsed.length && read.kind == parsed.kind && read.callId == parsed.callId);
      FUZZ_CHECK(body.Size() == parsed.length - 5);
      FUZZ_CHECK(body.Size() == 0 || std::memcmp(body.Data(), data + offset + kFrameHeaderSize, body.Size()) == 0);
      offset += consumed;
    }
  }
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vpbc::fuzz::InstallQuietSink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
