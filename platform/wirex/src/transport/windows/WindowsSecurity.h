#pragma once
// Private to the named pipe transport's sources: includes windows.h.

#include "transport/windows/WindowsHandle.h"

#include <sddl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/PeerIdentity.h"
#include "transport/windows/WindowsError.h"

namespace brix::corekit::wirex {

// The user identities the named pipe transport compares, and the security
// descriptor that keeps a pipe to its own user. A SID is kept as a copy of
// its bytes, so it outlives the token it was read from.
class WindowsSecurity {
 public:
  using Sid = std::vector<std::uint8_t>;

  // The user SID of `token` (TokenUser); false with `error` set when the
  // token cannot be read.
  static bool TokenUserSid(HANDLE token, Sid& sid, DWORD& error) {
    DWORD length = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    if (length == 0) {
      error = ::GetLastError();
      return false;
    }
    std::vector<std::uint8_t> buffer(length);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), length, &length)) {
      error = ::GetLastError();
      return false;
    }
    const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(user)) {
      error = ERROR_INVALID_SID;
      return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(user);
    sid.assign(bytes, bytes + ::GetLengthSid(user));
    return true;
  }

  // The user SID of the process `pid`, read from its primary token.
  static bool ProcessUserSid(DWORD pid, Sid& sid, DWORD& error) {
    WindowsHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
      error = ::GetLastError();
      return false;
    }
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
      error = ::GetLastError();
      return false;
    }
    WindowsHandle owned(token);
    return TokenUserSid(owned.get(), sid, error);
  }

  // The user this process runs as, read once. Throws std::runtime_error when
  // its own token cannot be read (nothing private can be built then).
  static const Sid& CurrentUserSid() {
    static const Sid sid = [] {
      Sid own;
      DWORD error = 0;
      if (!ProcessUserSid(::GetCurrentProcessId(), own, error)) {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) error = ::GetLastError();
        WindowsHandle owned(token);
        if (!owned || !TokenUserSid(owned.get(), own, error)) {
          throw std::runtime_error("the user of this process cannot be read: " + WindowsErrorText(error));
        }
      }
      return own;
    }();
    return sid;
  }

  static bool Equal(const Sid& a, const Sid& b) {
    return !a.empty() && !b.empty() && ::EqualSid(const_cast<std::uint8_t*>(a.data()), const_cast<std::uint8_t*>(b.data()));
  }

  // "S-1-5-21-..."; "unknown user" for an empty or broken SID.
  static std::string Text(const Sid& sid) {
    if (sid.empty()) return "unknown user";
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<std::uint8_t*>(sid.data()), &text)) return "unknown user";
    std::string result = Narrow(text);
    ::LocalFree(text);
    return result;
  }

  // A peer as the transport reports it: process id 0 is no process, and an
  // empty or broken SID no user.
  static PeerIdentity Identity(unsigned long pid, const Sid& sid) {
    PeerIdentity identity;
    identity.pidKnown = pid != 0;
    identity.pid = identity.pidKnown ? static_cast<long>(pid) : 0;
    if (!sid.empty() && ::IsValidSid(const_cast<std::uint8_t*>(sid.data()))) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(const_cast<std::uint8_t*>(sid.data()), &text)) {
        identity.user = Narrow(text);
        identity.userKnown = !identity.user.empty();
        ::LocalFree(text);
      }
    }
    return identity;
  }

  // "DOMAIN\name" of the account, or its SID text when the account cannot
  // be looked up.
  static std::string AccountName(const Sid& sid) {
    if (sid.empty()) return Text(sid);
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameLength = 256;
    DWORD domainLength = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, const_cast<std::uint8_t*>(sid.data()), name, &nameLength, domain, &domainLength,
                             &use)) {
      return Text(sid);
    }
    const std::string user = Narrow(name);
    const std::string group = Narrow(domain);
    return group.empty() ? user : group + "\\" + user;
  }

  // A security descriptor whose DACL grants all access to the current user
  // alone, with the attributes that point to it (not inheritable). Lives as
  // long as any object is still to be created with it.
  class PrivateAttributes;

  static std::wstring Widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    // UTF-8 when it is valid UTF-8, else the ANSI code page (what getenv
    // gives): the same bytes always give the same name.
    UINT codePage = CP_UTF8;
    int length = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
    if (length <= 0) {
      codePage = CP_ACP;
      length = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    }
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
      ::MultiByteToWideChar(codePage, codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, text.data(),
                            static_cast<int>(text.size()), wide.data(), length);
    }
    return wide;
  }

  static std::string Narrow(const wchar_t* text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return std::string();
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.pop_back();  // the terminating NUL
    return narrow;
  }
};

class WindowsSecurity::PrivateAttributes {
 public:
  // Throws std::runtime_error when the descriptor cannot be built.
  PrivateAttributes() : sid_(CurrentUserSid()) {
    const DWORD aclSize =
        static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid_.size());
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL | FILE_ALL_ACCESS, sid_.data()) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid_.data(), FALSE)) {
      throw std::runtime_error("a security descriptor private to this user cannot be built: " +
                               WindowsErrorText(::GetLastError()));
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PrivateAttributes(const PrivateAttributes&) = delete;
  PrivateAttributes& operator=(const PrivateAttributes&) = delete;

  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  // The descriptor points into sid_ and acl_, so this object never moves.
  Sid sid_;
  std::vector<std::uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace brix::corekit::wirex
