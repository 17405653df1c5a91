/*
 * Keeps one note per thread: a later Note overwrites the earlier one, Take empties the slot even
 * when the key does not match, and Find leaves it in place.
 */
#include "core/DeadlineNote.h"

namespace brix::corekit::wirex {
namespace {

struct Noted {
  std::uintptr_t key = 0;
  CallDeadline deadline;
};

thread_local Noted noted;

}  // namespace

void DeadlineNote::Note(const ByteStream& request, const CallDeadline& deadline) {
  noted = Noted{KeyOf(request), deadline};
}

std::optional<CallDeadline> DeadlineNote::Take(std::uintptr_t key) {
  const Noted taken = noted;
  noted = Noted{};
  // Key 0 marks the empty slot, so a zero key is refused before it could match one.
  if (key == 0 || taken.key != key) return std::nullopt;
  return taken.deadline;
}

std::optional<CallDeadline> DeadlineNote::Find(std::uintptr_t key) {
  if (key == 0 || noted.key != key) return std::nullopt;
  return noted.deadline;
}

void DeadlineNote::Clear() { noted = Noted{}; }

}  // namespace brix::corekit::wirex
