#!/usr/bin/env bash
# Checks the component's shared library exports its public surface and no
# internal class (ELF libraries only).
#   scripts/check-exports.sh [build folder | library file]   default: build
# NM names the nm to use (default: nm); CTest runs it as the test ExportCheck.
set -euo pipefail
target=${1:-build}
if [[ -f "$target" ]]; then lib=$target; else lib=$target/src/libvexoprinterbillingcounter.so; fi
syms=$("${NM:-nm}" -DC --defined-only "$lib")
fail=0
expect() {
  if ! grep -qF -- "$1" <<<"$syms"; then echo "missing export: $1"; fail=1; fi
}
forbid() {
  if grep -qE -- "$1" <<<"$syms"; then echo "internal symbol exported: $(grep -E -- "$1" <<<"$syms" | head -3)"; fail=1; fi
}
ns=brix::iface::vexoprinterbillingcounter
expect "$ns::IServer::Connect()"
expect "$ns::IServer::ConnectUsingBrokers("
expect "$ns::IServer::RegisterServer("
expect "$ns::IServer::RegisterServerUsingBrokers("
expect "$ns::IServer::UnregisterServer()"
expect "$ns::MakeInterfaceBrokers()"
expect "$ns::InterfaceBroker::InterfaceBroker()"
expect "$ns::InterfaceBroker::~InterfaceBroker()"
expect "$ns::InterfaceBroker::makeServerProxy("
expect "$ns::InterfaceBroker::makeServerStub("
expect "$ns::InterfaceBroker::getServerInstance("
expect "$ns::ServerMarshaller::SizeOf("
expect "$ns::ServerMarshaller::Encode("
expect "$ns::ServerMarshaller::Decode("
for t in "bool" "unsigned char" "int" "long long" "double" \
         "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >" \
         "std::shared_ptr<$ns::IServer>" "std::shared_ptr<$ns::InterfaceBrokers>"; do
  # The demangler puts a blank between two closing angle brackets.
  [[ "$t" == *">" ]] && t="$t "
  expect "$ns::ToString<$t>("
done
forbid "$ns::(ServerStub|ServerProxy|IServerConnector)::"
forbid "$ns::(anonymous namespace)"
n=$(grep -c "$ns::ToString<" <<<"$syms" || true)
[[ "$n" == 8 ]] || { echo "expected 8 ToString instantiations, found $n"; fail=1; }
# The runtime's error types: a program catches them by type across the
# libraries, so their type information is exported (WIREX_API): as a weak
# object (V, as g++ emits it), read-only data (R) or relocated data (D, as
# clang emits it).
# The runtime's library: in the build folder, or beside a component library
# given by its file (build/src/ and build/platform/wirex/).
wirex_arg=${1:-build}
if [[ -f "$wirex_arg" ]]; then
  wirex_lib=$(dirname "$wirex_arg")/../platform/wirex/libwirex.so
else
  wirex_lib=$wirex_arg/platform/wirex/libwirex.so
fi
wirex_syms=$("${NM:-nm}" -DC --defined-only "$wirex_lib")
for t in Error ConnectError ConnectionLostError DeadlineExceededError RemoteCallError PublishError; do
  if ! grep -qxE -- "[0-9a-f]+ [VRD] typeinfo for brix::corekit::wirex::$t" <<<"$wirex_syms"; then
    echo "missing export: typeinfo for brix::corekit::wirex::$t"; fail=1
  fi
done
if ((fail)); then echo "export check failed"; exit 1; fi
echo "export check passed: $(grep -c "$ns" <<<"$syms") component symbols, no internals"
