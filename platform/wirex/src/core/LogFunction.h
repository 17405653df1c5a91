#pragma once
// The function field of the runtime's log entries, taken from the function a
// log call is written in, so that it cannot go stale when a function is
// renamed or a call moves to another one.

#include <cstddef>
#include <string_view>

namespace brix::corekit::wirex::internal {

// The qualified name in a compiler's signature text ("void ns::C::F(int)",
// "std::shared_ptr<ns::B> ns::C::F() const", "ns::C::F()::<lambda()>"):
// what comes before the parameter list, without the return type. Inside a
// lambda that is the function holding the lambda.
constexpr std::string_view QualifiedFunction(std::string_view signature) {
  std::size_t depth = 0;
  std::size_t open = signature.size();
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (signature[i] == '<') {
      ++depth;
    } else if (signature[i] == '>') {
      --depth;
    } else if (signature[i] == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  const std::string_view head = signature.substr(0, open);
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = head.size(); i-- > 0;) {
    if (head[i] == '>') {
      ++depth;
    } else if (head[i] == '<') {
      --depth;
    } else if (head[i] == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return head.substr(start);
}

// A name as a constant C string, made while compiling.
template <std::size_t N>
struct FunctionText {
  char text[N + 1];
};

template <std::size_t N>
constexpr FunctionText<N> MakeFunctionText(std::string_view name) {
  FunctionText<N> made{};
  for (std::size_t i = 0; i < N; ++i) made.text[i] = name[i];
  made.text[N] = '\0';
  return made;
}

}  // namespace brix::corekit::wirex::internal

#if defined(_MSC_VER) && !defined(__clang__)
#define WIREX_SIGNATURE __FUNCSIG__
#else
#define WIREX_SIGNATURE __PRETTY_FUNCTION__
#endif

// The qualified name of the member function this is written in (of the one
// holding the lambda, inside a lambda), e.g.
// "brix::corekit::wirex::ServerSession::Pause", as a static C string made
// while compiling: free on a hot path. A helper in an unnamed namespace names
// the member it serves by a literal instead, as its own name says nothing.
#define WIREX_FUNCTION                                                                                    \
  ([] {                                                                                                   \
    static constexpr auto kName = ::brix::corekit::wirex::internal::MakeFunctionText<                    \
        ::brix::corekit::wirex::internal::QualifiedFunction(WIREX_SIGNATURE).size()>(                    \
        ::brix::corekit::wirex::internal::QualifiedFunction(WIREX_SIGNATURE));                            \
    return static_cast<const char*>(kName.text);                                                          \
  }())
