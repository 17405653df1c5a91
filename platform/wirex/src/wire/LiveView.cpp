/*
 * Turns a snapshot of a server's counters, settings and connections into a little-endian byte
 * string and back. Encode writes a fixed head, two counted parts of u64 fields, then as many
 * length-prefixed connection records as the byte limit allows. Decode walks the same order through
 * a Cursor and hands the view over only once the whole text has parsed. Both directions, and the
 * comparisons of the two parts, go through the Fields lists, so the order there is the wire order.
 * The counts and lengths let a reader pass over what a newer form appends.
 */
#include "brix/corekit/wirex/LiveView.h"

#include <stdexcept>

namespace brix::corekit::wirex {
namespace {

// The fixed part of a connection's record, before its user text.
constexpr std::size_t kRecordFixed = 8 * 8 + 4 + 4;
// The head: format, pid, uptime, connections, data connections.
constexpr std::size_t kHeadBytes = 4 + 4 * 8;

void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads little-endian integers off a byte range; every read is checked
// against what is left, so no count from the peer is trusted.
class Cursor {
 public:
  // Needs at <= end <= bytes.size(), since Left() is an unsigned difference. The bytes are held by
  // reference and must outlive the cursor.
  Cursor(const std::string& bytes, std::size_t at, std::size_t end) : bytes_(bytes), at_(at), end_(end) {}
  std::size_t Left() const { return end_ - at_; }
  std::size_t At() const { return at_; }
  // A failed read leaves both the position and `value` as they were.
  bool U32(std::uint32_t& value) {
    if (Left() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte(i)) << (8 * i);
    at_ += 4;
    return true;
  }
  bool U64(std::uint64_t& value) {
    if (Left() < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(Byte(i)) << (8 * i);
    at_ += 8;
    return true;
  }
  bool I64(std::int64_t& value) {
    std::uint64_t raw = 0;
    if (!U64(raw)) return false;
    value = static_cast<std::int64_t>(raw);
    return true;
  }
  bool Text(std::size_t size, std::string& out) {
    if (Left() < size) return false;
    out.assign(bytes_, at_, size);
    at_ += size;
    return true;
  }
  // Unlike the reads, this does not compare with Left(): the caller must have done so, or Left()
  // would wrap to a huge number.
  void Skip(std::size_t size) { at_ += size; }

 private:
  std::uint8_t Byte(int i) const { return static_cast<std::uint8_t>(bytes_[at_ + static_cast<std::size_t>(i)]); }
  const std::string& bytes_;
  std::size_t at_;
  const std::size_t end_;
};

// A field's index here is its place on the wire, so a new one belongs at the end: readers match by
// index and drop the surplus. A field left out is neither sent nor compared.
std::vector<std::uint64_t*> Fields(LiveView::Totals& t) {
  return {&t.accepted,      &t.refusedFull,   &t.refusedOtherUser, &t.refusedCredentials, &t.refusedUnpublished,
          &t.evictedIdle,   &t.evictedHello,  &t.evictedMemory,    &t.timedOutHello,      &t.timedOutFrame,
          &t.timedOutWrite, &t.protocolFaults, &t.workersBusy,     &t.workers};
}

std::vector<std::uint64_t*> Fields(LiveView::Limits& l) {
  return {&l.maxConnections, &l.maxStubs,         &l.maxFrameBytes,    &l.maxPendingBytes,
          &l.serverThreads,  &l.maxServerThreads, &l.connectTimeoutMs, &l.logConnections};
}

template <typename Part>
void PutPart(std::string& out, const Part& part) {
  // Fields gives out pointers to mutable members, so a const part has to be copied first.
  Part copy = part;
  const std::vector<std::uint64_t*> fields = Fields(copy);
  PutU32(out, static_cast<std::uint32_t>(fields.size()));
  for (const std::uint64_t* field : fields) PutU64(out, *field);
}

// A part of u64 fields: those this build knows are read, those of a newer
// form skipped.
template <typename Part>
bool GetPart(Cursor& in, Part& part, const char* name, std::string& problem) {
  std::uint32_t count = 0;
  // Dividing what is left, instead of multiplying the count, cannot overflow: with 20 bytes left a
  // count of 2 passes and 3 fails. It also means the U64 reads below cannot run short.
  if (!in.U32(count) || count > in.Left() / 8) {
    problem = std::string("the ") + name + " are cut short";
    return false;
  }
  const std::vector<std::uint64_t*> fields = Fields(part);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t value = 0;
    in.U64(value);
    // A shorter list than this build knows leaves the remaining fields at the values `part` came
    // with.
    if (i < fields.size()) *fields[i] = value;
  }
  return true;
}

// The order must match the reads in Decode. Eight u64 and two u32 make 72 fixed bytes, so a user
// text of 5 bytes gives a record of 77.
std::string Record(const LiveView::Connection& c) {
  std::string out;
  // Cut to the limit that Decode enforces, so a long name is shortened here and not refused there.
  const std::string user = c.user.substr(0, LiveView::kMaxUserBytes);
  PutU64(out, static_cast<std::uint64_t>(c.pid));
  PutU64(out, c.ageMs);
  PutU64(out, c.idleMs);
  PutU32(out, c.lanes);
  PutU64(out, c.objects);
  PutU64(out, c.callsInFlight);
  PutU64(out, c.callsServed);
  PutU64(out, c.bytesIn);
  PutU64(out, c.bytesOut);
  PutU32(out, static_cast<std::uint32_t>(user.size()));
  out += user;
  return out;
}

}  // namespace

bool LiveView::Connection::operator==(const Connection& o) const {
  return pid == o.pid && user == o.user && ageMs == o.ageMs && idleMs == o.idleMs && lanes == o.lanes &&
         objects == o.objects && callsInFlight == o.callsInFlight && callsServed == o.callsServed &&
         bytesIn == o.bytesIn && bytesOut == o.bytesOut;
}

bool LiveView::Totals::operator==(const Totals& o) const {
  Totals a = *this;
  Totals b = o;
  const auto x = Fields(a);
  const auto y = Fields(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (*x[i] != *y[i]) return false;
  }
  return true;
}

bool LiveView::Limits::operator==(const Limits& o) const {
  Limits a = *this;
  Limits b = o;
  const auto x = Fields(a);
  const auto y = Fields(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (*x[i] != *y[i]) return false;
  }
  return true;
}

// Throws when the head and the two parts alone exceed maxBytes; connections that do not fit are
// dropped from the end of the list without an error, while view.connections is still sent as
// given.
std::string LiveView::Encode(const LiveView& view, std::size_t maxBytes) {
  std::string out;
  PutU32(out, kFormat);
  PutU64(out, static_cast<std::uint64_t>(view.serverPid));
  PutU64(out, view.uptimeMs);
  PutU64(out, view.connections);
  PutU64(out, view.dataConnections);
  PutPart(out, view.totals);
  PutPart(out, view.limits);
  // The number of records that fit is not known yet: zero holds the place, and the loop's result
  // is patched in at the end.
  const std::size_t countAt = out.size();
  PutU32(out, 0);
  if (out.size() > maxBytes) throw std::invalid_argument("a live view needs more than " + std::to_string(maxBytes) + " bytes");
  std::uint32_t listed = 0;
  for (const Connection& c : view.listed) {
    if (listed == kMaxListed) break;
    const std::string record = Record(c);
    // The 4 is the record's length prefix. With 100 bytes of room, a 77-byte record takes 81 and
    // goes in; the 19 left cannot hold another, as 76 is the least one needs.
    if (out.size() + 4 + record.size() > maxBytes) break;
    PutU32(out, static_cast<std::uint32_t>(record.size()));
    out += record;
    ++listed;
  }
  for (int i = 0; i < 4; ++i) out[countAt + static_cast<std::size_t>(i)] = static_cast<char>((listed >> (8 * i)) & 0xFF);
  return out;
}

bool LiveView::Decode(const std::string& bytes, LiveView& out, std::string& problem) {
  LiveView view;
  Cursor in(bytes, 0, bytes.size());
  std::uint64_t pid = 0;
  // This one check covers the 36 bytes of the head, which is why the results of the five reads
  // below are not looked at.
  if (bytes.size() < kHeadBytes) {
    problem = "the answer is " + std::to_string(bytes.size()) + " bytes, too short for its head";
    return false;
  }
  in.U32(view.format);
  in.U64(pid);
  in.U64(view.uptimeMs);
  in.U64(view.connections);
  in.U64(view.dataConnections);
  view.serverPid = static_cast<std::int64_t>(pid);
  // Any other form is read. The two checks for surplus bytes further down apply only to kFormat,
  // so a different form may carry more.
  if (view.format == 0) {
    problem = "the answer's form is 0";
    return false;
  }
  if (!GetPart(in, view.totals, "totals", problem) || !GetPart(in, view.limits, "settings", problem)) return false;
  std::uint32_t count = 0;
  if (!in.U32(count)) {
    problem = "the list of connections is cut short";
    return false;
  }
  if (count > kMaxListed) {
    problem = "the answer lists " + std::to_string(count) + " connections, past the " + std::to_string(kMaxListed) +
              " an answer may list";
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    // The upper bound keeps `end` inside the bytes; the lower one ensures that the fixed reads
    // below succeed.
    if (!in.U32(length) || length > in.Left() || length < kRecordFixed) {
      problem = "connection " + std::to_string(i) + " is cut short";
      return false;
    }
    const std::size_t end = in.At() + length;
    // A cursor of its own confines the user text to this record, so a wrong userBytes cannot reach
    // into the next one.
    Cursor record(bytes, in.At(), end);
    Connection c;
    std::uint32_t userBytes = 0;
    record.I64(c.pid);
    record.U64(c.ageMs);
    record.U64(c.idleMs);
    record.U32(c.lanes);
    record.U64(c.objects);
    record.U64(c.callsInFlight);
    record.U64(c.callsServed);
    record.U64(c.bytesIn);
    record.U64(c.bytesOut);
    record.U32(userBytes);
    if (userBytes > kMaxUserBytes || !record.Text(userBytes, c.user)) {
      problem = "connection " + std::to_string(i) + " has a user text of " + std::to_string(userBytes) +
                " bytes, past its record or the " + std::to_string(kMaxUserBytes) + " allowed";
      return false;
    }
    if (view.format == kFormat && record.Left() != 0) {
      problem = "connection " + std::to_string(i) + " has " + std::to_string(record.Left()) + " bytes past its fields";
      return false;
    }
    // Moves by the announced length, not by what was read, and so steps over fields a different
    // form added to the record.
    in.Skip(length);
    view.listed.push_back(std::move(c));
  }
  if (view.format == kFormat && in.Left() != 0) {
    problem = std::to_string(in.Left()) + " bytes follow the last connection";
    return false;
  }
  // The caller's view is assigned only here; after a failure it is unchanged and `problem` says
  // why.
  out = std::move(view);
  return true;
}

}  // namespace brix::corekit::wirex
