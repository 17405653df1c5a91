/*
 * Builds the Windows pipe names under which services are reached, and a claim name for each of
 * them. Endpoint checks the service name, reduces the location to one canonical key and joins the
 * two in readable form; when the key is not plain ASCII or the name gets too long, part of a
 * SHA-256 digest stands in for the key.
 */
#include "PipeName.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "Settings.h"
#include "WindowsSecurity.h"

namespace brix::corekit::wirex {

namespace {

constexpr const char* kPipePrefix = "\\\\.\\pipe\\";
// Digits of the digest kept in a pipe name: 128 bits, so that two locations
// never share a name by chance, while leaving room for the service name.
constexpr std::size_t kNameDigestDigits = 32;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The location as one string per folder: '/' separators, ASCII letters in
// lowercase, separators not repeated (but a leading "//" of a UNC path kept)
// and none at the end.
std::string CanonicalKey(const std::string& location) {
  std::string key;
  key.reserve(location.size());
  for (std::size_t i = 0; i < location.size(); ++i) {
    char c = location[i];
    if (IsSeparator(c)) {
      // The test i > 1 spares the second character, which completes a UNC start: \\srv\\x becomes
      // //srv/x and ///a becomes //a.
      if (!key.empty() && key.back() == '/' && i > 1) continue;
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    key.push_back(c);
  }
  while (key.size() > 1 && key.back() == '/' && !(key.size() == 3 && key[1] == ':')) key.pop_back();
  return key;
}

bool IsPlainAscii(const std::string& text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  // An object serves for one text only: h_ carries the state from block to block and is not reset.
  std::array<std::uint8_t, 32> Of(const std::string& text) {
    std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
    std::string data = text;
    // Padding fills the last 64-byte block: a 0x80 byte, zeros up to 56 modulo 64, then the bit
    // length in 8 bytes, highest first. A 3-byte text gives one block, a 56-byte text two.
    data.push_back(static_cast<char>(0x80));
    while (data.size() % 64 != 56) data.push_back('\0');
    for (int i = 7; i >= 0; --i) data.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
    for (std::size_t at = 0; at < data.size(); at += 64) Block(reinterpret_cast<const std::uint8_t*>(data.data()) + at);
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * j));
    }
    return out;
  }

 private:
  // n must be 1 to 31, since a shift by 32 is undefined; the calls use 2 to 25.
  static std::uint32_t Rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void Block(const std::uint8_t* p) {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) | (std::uint32_t{p[4 * i + 2]} << 8) |
             std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding to the old state, rather than replacing it, chains each block to those before it.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

}  // namespace

// The result is 64 lowercase digits, the high half of each byte first: 0xa7 gives a7.
std::string PipeName::Digest(const std::string& text) {
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : Sha256().Of(text)) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

std::string PipeName::DefaultLocation() {
  std::string user;
  try {
    user = WindowsSecurity::Text(WindowsSecurity::CurrentUserSid());
  } catch (const std::exception&) {
    // Read while the settings are set up, so it must not throw; the pipes
    // stay private through their DACL and the peer checks all the same.
    wchar_t name[257];
    DWORD length = 257;
    user = ::GetUserNameW(name, &length) ? "user-" + WindowsSecurity::Narrow(name) : "unknown-user";
  }
  return "\\\\.\\wirex\\" + user;
}

// C:\x, C:/x and \\srv pass; C:x, \x and \\\x do not.
bool PipeName::IsAbsolute(const std::string& location) {
  if (location.size() >= 3 && IsLetter(location[0]) && location[1] == ':' && IsSeparator(location[2])) return true;
  return location.size() >= 3 && IsSeparator(location[0]) && IsSeparator(location[1]) && !IsSeparator(location[2]);
}

std::string PipeName::Normalize(const std::string& location) {
  std::size_t end = location.size();
  const std::size_t keep = (location.size() >= 3 && IsLetter(location[0]) && location[1] == ':') ? 3 : 1;
  while (end > keep && IsSeparator(location[end - 1])) --end;
  return location.substr(0, end);
}

std::string PipeName::Endpoint(const std::string& service, const std::string& location) {
  if (service.empty()) throw std::invalid_argument("service name is empty");
  if (service == "." || service == "..") throw std::invalid_argument("service name \"" + service + "\" is not a name");
  if (service.find('\0') != std::string::npos) throw std::invalid_argument("service name holds a NUL byte");
  // A slash divides key and service in the pipe name, so one inside the service name would blur
  // where it starts.
  if (service.find_first_of("/\\") != std::string::npos) {
    throw std::invalid_argument("service name \"" + service + "\" holds a path separator");
  }
  if (location.find('\0') != std::string::npos) throw std::invalid_argument("service location holds a NUL byte");
  const std::string key = CanonicalKey(location.empty() ? Settings::Get().runtimeDir : location);
  // The limit counts wide characters, not bytes, so this length replaces the service name's byte
  // length in the checks below.
  const std::size_t serviceLength = WindowsSecurity::Widen(service).size();

  const std::string readable = std::string(kPipePrefix) + "wirex-" + key + "/" + service;
  if (IsPlainAscii(key) && readable.size() - service.size() + serviceLength <= kMaxLength) return readable;
  // The # keeps digested names apart from readable ones, which have a - in that place. 48
  // characters precede the service name, however long the location is.
  const std::string digested =
      std::string(kPipePrefix) + "wirex#" + Digest(key).substr(0, kNameDigestDigits) + "/" + service;
  if (digested.size() - service.size() + serviceLength > kMaxLength) {
    throw std::invalid_argument("service name is " + std::to_string(service.size()) + " bytes long; its pipe name " +
                                "would exceed " + std::to_string(kMaxLength) + " characters");
  }
  return digested;
}

std::string PipeName::ClaimName(const std::string& endpoint) { return "Global\\wirex-claim-" + Digest(endpoint); }

}  // namespace brix::corekit::wirex
