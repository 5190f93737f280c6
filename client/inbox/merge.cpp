#include "client/inbox/merge.h"

#include <limits>

#include "internal/desktopbridge/message.h"

namespace kelvor::inbox {

namespace {

bool expired(const userNotification& n, int64_t now) {
  return n.ExpiresAt != 0 && n.ExpiresAt <= now;
}

// Length of the UTF-8 sequence that starts with byte b; 1 for a stray byte, so that even text
// that is not UTF-8 moves forward.
size_t sequenceLength(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::vector<userNotification> mergeFetched(notificationCache& c,
                                           std::vector<userNotification> fetched, int64_t now) {
  std::vector<userNotification> fresh;
  std::set<int64_t> current;
  for (auto& n : fetched) {
    current.insert(n.ID);
    if (c.Pending.count(n.ID)) n.Read = true;
    if (!n.Read && !c.Seen.count(n.ID) && !expired(n, now)) fresh.push_back(n);
    c.Seen[n.ID] = true;
  }
  std::erase_if(c.Pending, [&](const auto& e) { return !current.count(e.first); });
  pruneSeen(c.Seen, current);
  c.Items = std::move(fetched);
  return fresh;
}

void pruneSeen(idSet& seen, const std::set<int64_t>& keep) {
  if (seen.size() <= kSeenLimit) return;
  const int64_t highest = seen.rbegin()->first;
  // highest - kSeenLimit without leaving 64 bits: below the smallest id there is nothing to cut.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (highest < kMin + static_cast<int64_t>(kSeenLimit)) return;
  const int64_t floor = highest - static_cast<int64_t>(kSeenLimit);
  for (auto it = seen.begin(); it != seen.end() && it->first < floor;) {
    it = keep.count(it->first) ? std::next(it) : seen.erase(it);
  }
}

std::vector<userNotification> visibleNotifications(const std::vector<userNotification>& items,
                                                   int64_t now) {
  std::vector<userNotification> out;
  for (const auto& n : items) {
    if (!expired(n, now)) out.push_back(n);
  }
  return out;
}

std::optional<desktopNotice> noticeFor(const std::vector<userNotification>& fresh) {
  if (fresh.empty()) return std::nullopt;
  if (fresh.size() == 1) {
    const auto& n = fresh.front();
    // The companion refuses a title over its limit, and a refused notice is only logged; the
    // cut keeps every title showable.
    return desktopNotice{"notice-" + std::to_string(n.ID),
                         cutText(n.Title, kNoticeChars, desktopbridge::kMaxTitle),
                         cutText(n.Body, kNoticeChars, desktopbridge::kMaxBody), "inbox"};
  }
  return desktopNotice{"notice-summary", "Kelvor notifications",
                       std::to_string(fresh.size()) + " unread messages are waiting in your inbox.",
                       "inbox"};
}

std::string cutText(std::string_view text, size_t maxChars, size_t maxBytes) {
  static constexpr std::string_view kMore = "...";
  // Where the first maxChars characters end, and where the longest prefix that still leaves
  // room for "..." within maxBytes ends.
  size_t pos = 0, chars = 0, fitsWithMore = 0;
  while (pos < text.size() && chars < maxChars) {
    size_t next =
        std::min(text.size(), pos + sequenceLength(static_cast<unsigned char>(text[pos])));
    if (next + kMore.size() <= maxBytes) fitsWithMore = next;
    if (next > maxBytes) break;
    pos = next;
    ++chars;
  }
  if (pos == text.size()) return std::string(text);
  return std::string(text.substr(0, fitsWithMore)) + std::string(kMore);
}

}  // namespace kelvor::inbox
