#include "transport/windows/PipeName.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "core/Settings.h"
#include "transport/windows/WindowsSecurity.h"

// After windows.h (through WindowsSecurity.h).
#include <bcrypt.h>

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
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// SHA-256 of `text`, from the system's cryptography provider.
std::array<std::uint8_t, 32> Sha256(const std::string& text) {
  auto check = [](NTSTATUS status, const char* step) {
    if (!BCRYPT_SUCCESS(status)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      throw std::runtime_error(std::string("SHA-256 of a pipe name: ") + step + " failed (" + code + ")");
    }
  };
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  check(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), "BCryptOpenAlgorithmProvider");
  struct CloseAlgorithm {
    BCRYPT_ALG_HANDLE handle;
    ~CloseAlgorithm() { ::BCryptCloseAlgorithmProvider(handle, 0); }
  } closeAlgorithm{algorithm};
  BCRYPT_HASH_HANDLE hash = nullptr;
  check(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
  struct DestroyHash {
    BCRYPT_HASH_HANDLE handle;
    ~DestroyHash() { ::BCryptDestroyHash(handle); }
  } destroyHash{hash};
  std::string bytes = text;  // BCryptHashData takes a non-const buffer
  check(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0),
        "BCryptHashData");
  std::array<std::uint8_t, 32> out{};
  check(::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0), "BCryptFinishHash");
  return out;
}

}  // namespace

std::string PipeName::Digest(const std::string& text) {
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : Sha256(text)) {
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
  if (service.find_first_of("/\\") != std::string::npos) {
    throw std::invalid_argument("service name \"" + service + "\" holds a path separator");
  }
  if (location.find('\0') != std::string::npos) throw std::invalid_argument("service location holds a NUL byte");
  const std::string key = CanonicalKey(location.empty() ? Settings::Get().runtimeDir : location);
  const std::size_t serviceLength = WindowsSecurity::Widen(service).size();

  const std::string readable = std::string(kPipePrefix) + "wirex-" + key + "/" + service;
  if (IsPlainAscii(key) && readable.size() - service.size() + serviceLength <= kMaxLength) return readable;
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
