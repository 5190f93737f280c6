// The inbox's rules over records, free of input and output: what a fetched list does to the
// cache, which messages are new, how `Seen` is kept bounded, what the page sees, and the
// desktop notice for new messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/inbox/records.h"

namespace kelvor::inbox {

// `Seen` is pruned when it holds more than this many ids.
inline constexpr size_t kSeenLimit = 5000;
// Notice texts are cut to this many characters, followed by "...".
inline constexpr size_t kNoticeChars = 240;

// Applies a fetched list to the cache: pending marks set `Read`, pending ids no longer listed
// are dropped, every listed id joins `Seen`, `Seen` is pruned and `Items` replaced. Returns the
// messages to announce: unread, never seen before and not expired at `now`.
std::vector<userNotification> mergeFetched(notificationCache& c,
                                           std::vector<userNotification> fetched, int64_t now);

// Above kSeenLimit entries, drops every id lower than the highest id minus kSeenLimit, except
// the ids in `keep` (those still listed: forgetting them would announce them again).
void pruneSeen(idSet& seen, const std::set<int64_t>& keep);

// The messages without an expiry or expiring after `now`, in cache order.
std::vector<userNotification> visibleNotifications(const std::vector<userNotification>& items,
                                                   int64_t now);

struct desktopNotice {
  std::string id, title, body, action;
  bool operator==(const desktopNotice&) const = default;
};
// One message: its own notice; several: a summary; none: nothing.
std::optional<desktopNotice> noticeFor(const std::vector<userNotification>& fresh);

// The first maxChars characters (UTF-8 code points) of text followed by "..." when it is longer,
// and never more than maxBytes bytes in all; the cut never splits a character.
std::string cutText(std::string_view text, size_t maxChars, size_t maxBytes);

}  // namespace kelvor::inbox
