/*
 * Compiles each route rule's process-path patterns once at construction and keeps each selector's
 * current choice in a map guarded by the mutex. decide walks the rules in document order, skips
 * any rule whose non-empty condition lists the flow fails, and returns the first match's action,
 * or the final outbound. resolve follows the selectors' choices to a direct outbound, and select
 * and selected write and read the same map, so a switch shows on the next resolve. The Router
 * keeps a reference to the document and pointers into its rule list, so the document must outlive
 * it and its rules must stay where they are.
 */
#include "engine/router.h"

#include <re2/re2.h>

namespace kelvor::engine {

// Pairs one rule with its patterns, compiled in the same order as the rule's processPathRegex.
struct Router::Compiled {
  const RouteRule* rule = nullptr;
  std::vector<std::unique_ptr<re2::RE2>> regex;
};

namespace {

// Exact, case-sensitive comparison. An empty list contains nothing, which is why callers test
// emptiness first.
bool contains(const std::vector<std::string>& list, const std::string& v) {
  for (const auto& x : list) {
    if (x == v) return true;
  }
  return false;
}

// "example.com" matches the domain itself and every name below it, never "badexample.com".
bool suffixMatch(const std::string& domain, const std::string& suffix) {
  // Compares the suffix with the tail of the domain, ignoring ASCII case. Example:
  // "a.CDN.example.test" against "cdn.example.test" matches its tail and has a dot just before it,
  // so it is true; "xcdn.example.test" has an 'x' there, so it is false.
  if (suffix.empty() || domain.size() < suffix.size()) return false;
  auto lower = [](char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  for (size_t i = 0; i < suffix.size(); i++) {
    if (lower(domain[domain.size() - suffix.size() + i]) != lower(suffix[i])) return false;
  }
  // An exact match, or a suffix that already starts with a dot, needs no boundary check.
  if (domain.size() == suffix.size() || suffix.front() == '.') return true;
  // Otherwise the character just before the matched tail must be a dot, so the match ends on a
  // label boundary.
  return domain[domain.size() - suffix.size() - 1] == '.';
}

}  // namespace

Router::Router(const Document& doc) : doc_(doc) {
  // One Compiled per rule in document order, so an index into rules_ is also the rule's index in
  // the document.
  for (const auto& r : doc.route.rules) {
    auto c = std::make_unique<Compiled>();
    c->rule = &r;
    for (const auto& pattern : r.processPathRegex) {
      c->regex.push_back(std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet));
    }
    rules_.push_back(std::move(c));
  }
  for (const auto& o : doc.outbounds) {
    // Each selector starts on its default tag, or on its first listed outbound when no default is
    // set.
    if (o.type == "selector") now_[o.tag] = o.defaultTag.empty() ? o.outbounds[0] : o.defaultTag;
  }
}

Router::~Router() = default;

Decision Router::decide(const FlowFacts& f) const {
  // Conditions combine as AND. Within one list any entry may match, and an empty list sets no
  // condition.
  for (size_t i = 0; i < rules_.size(); i++) {
    const RouteRule& r = *rules_[i]->rule;
    if (!r.inbound.empty() && !contains(r.inbound, f.inbound)) continue;
    if (!r.network.empty() && !contains(r.network, f.network)) continue;
    if (!r.processPath.empty() && !contains(r.processPath, f.processPath)) continue;
    if (!r.processPathRegex.empty()) {
      // A flow whose process is unknown never matches a rule that has path patterns.
      if (f.processPath.empty()) continue;
      bool any = false;
      for (const auto& re : rules_[i]->regex)
        any = any || re2::RE2::PartialMatch(f.processPath, *re);
      if (!any) continue;
    }
    if (!r.domainSuffix.empty()) {
      bool any = false;
      for (const auto& s : r.domainSuffix) any = any || suffixMatch(f.domain, s);
      if (!any) continue;
    }
    Decision d;
    d.rule = i;
    if (r.action == "sniff") {
      // A flow that is already sniffed passes over sniff rules to the later ones, so the second
      // decide, made after sniffing, reaches the rules that test the domain.
      if (f.sniffed) continue;
      d.kind = Decision::kSniff;
      d.sniffers = r.sniffer;
      d.sniffTimeoutMs = r.timeoutMs;
      return d;
    }
    if (r.action == "reject") {
      d.kind = Decision::kReject;
    } else if (r.action == "hijack-dns") {
      d.kind = Decision::kHijackDNS;
    } else {
      // Any action other than sniff, reject or hijack-dns routes to the rule's outbound.
      d.outbound = r.outbound;
    }
    return d;
  }
  Decision d;
  d.rule = rules_.size();
  // No rule matched: the answer is route.final, or the first outbound's tag when final is empty.
  // rule is set to the rule count to mark this case.
  d.outbound = doc_.route.final.empty() ? doc_.outbounds[0].tag : doc_.route.final;
  return d;
}

Resolved Router::resolve(const std::string& tag) const {
  Resolved r;
  std::string cur = tag;
  // Held for the whole walk, so every step reads one consistent set of choices.
  std::lock_guard lock(mu_);
  // The document check allows selectors to choose direct outbounds only, so this ends.
  for (int depth = 0; depth < 8; depth++) {
    const Outbound* o = doc_.outbound(cur);
    // An unknown tag ends the walk with direct still null.
    if (!o) break;
    if (o->type == "direct") {
      r.direct = o;
      // Inserting at the front puts the direct tag first: app:game1 leads to games, giving
      // {"games", "app:game1"}.
      r.chains.insert(r.chains.begin(), o->tag);
      break;
    }
    r.chains.insert(r.chains.begin(), o->tag);
    cur = now_.at(o->tag);
  }
  return r;
}

const Outbound* Router::selector(const std::string& tag) const {
  const Outbound* o = doc_.outbound(tag);
  return o && o->type == "selector" ? o : nullptr;
}

Result<std::string> Router::selected(const std::string& sel) const {
  std::lock_guard lock(mu_);
  auto it = now_.find(sel);
  if (it == now_.end()) return Error::make("unknown selector \"" + sel + "\"");
  return it->second;
}

Error Router::select(const std::string& sel, const std::string& choice) {
  // The selector lookup and the offer check read only the document, so the lock covers just the
  // write.
  const Outbound* o = selector(sel);
  if (!o) return Error::make("unknown selector \"" + sel + "\"");
  if (!contains(o->outbounds, choice)) {
    return Error::make("selector \"" + sel + "\" has no outbound \"" + choice + "\"");
  }
  std::lock_guard lock(mu_);
  now_[sel] = choice;
  return {};
}

}  // namespace kelvor::engine
