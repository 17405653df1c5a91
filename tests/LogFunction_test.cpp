#include "core/LogFunction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "kovo/qel/CaptureSink.h"

namespace brix::corekit::wirex {

// Where WIREX_FUNCTION is written decides what it names: each member shows
// one shape of signature the compiler spells differently.
// (Outside the unnamed namespace, which each compiler spells its own way.)
class LogFunctionProbe {
 public:
  LogFunctionProbe() : made(WIREX_FUNCTION) {}
  const char* Plain() { return WIREX_FUNCTION; }
  std::shared_ptr<std::vector<int>> Templated(const std::vector<std::string>&, int) const {
    seen = WIREX_FUNCTION;
    return nullptr;
  }
  static const char* Static() { return WIREX_FUNCTION; }
  const char* InLambda() {
    auto inner = [] { return WIREX_FUNCTION; };
    return inner();
  }

  const char* made;
  mutable const char* seen = nullptr;
};

namespace {

TEST(LogFunctionTest, NamesTheFunctionItIsWrittenIn) {
  LogFunctionProbe probe;
  probe.Templated({}, 0);
  const struct {
    const char* shape;
    std::string got;
    std::string want;
  } rows[] = {
      {"constructor", probe.made, "brix::corekit::wirex::LogFunctionProbe::LogFunctionProbe"},
      {"member", probe.Plain(), "brix::corekit::wirex::LogFunctionProbe::Plain"},
      {"template return type, const", probe.seen, "brix::corekit::wirex::LogFunctionProbe::Templated"},
      {"static member", LogFunctionProbe::Static(), "brix::corekit::wirex::LogFunctionProbe::Static"},
      {"lambda: the function holding it", probe.InLambda(), "brix::corekit::wirex::LogFunctionProbe::InLambda"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.want, row.got) << row.shape;
}

TEST(LogFunctionTest, CutsEachCompilersSignatureToTheName) {
  const struct {
    const char* signature;
    const char* want;
  } rows[] = {
      {"void ns::C::F(int)", "ns::C::F"},
      {"std::map<int, std::pair<int, int> > ns::C::F(std::function<void(int)>) const", "ns::C::F"},
      {"ns::C::F(int)::<lambda()>", "ns::C::F"},
      {"auto ns::C::F()::(anonymous class)::operator()() const", "ns::C::F"},
      {"void __cdecl ns::C::F(int)", "ns::C::F"},
      {"ns::C::C()", "ns::C::C"},
      {"F", "F"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.want, internal::QualifiedFunction(row.signature)) << row.signature;
}

// A real entry: the in-process warning is written by the settings, and says
// so (it once named the connector's registration).
TEST(LogFunctionTest, RuntimeEntriesCarryTheirFunction) {
  kovo::qel::CaptureSink sink;
  Settings::WarnInprocessPublication("TEST_LogFunction");
  const auto logs = sink.Logs();
  ASSERT_EQ(1u, logs.size());
  EXPECT_EQ("brix::corekit::wirex::Settings::WarnInprocessPublication", logs[0].function);
}

}  // namespace
}  // namespace brix::corekit::wirex
