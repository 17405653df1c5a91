/*
 * Keeps a nesting depth per thread, raised and lowered by each object's lifetime, so Active stays
 * true until the outermost ends.
 */
#include "brix/corekit/wirex/ReplyCarriesReferences.h"

namespace brix::corekit::wirex {

namespace {
thread_local int depth = 0;
}  // namespace

ReplyCarriesReferences::ReplyCarriesReferences() noexcept { ++depth; }
ReplyCarriesReferences::~ReplyCarriesReferences() { --depth; }
bool ReplyCarriesReferences::Active() noexcept { return depth > 0; }

}  // namespace brix::corekit::wirex
