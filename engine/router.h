// Route decisions: the document's route rules compiled once, matched against one new flow's
// facts (inbound, network, owning process, sniffed domain), and the selectors' current
// choices. Thread-safe: flows are decided on many threads while the controller switches.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/document.h"
#include "internal/base/result.h"

namespace re2 {
class RE2;
}

namespace kelvor::engine {

struct FlowFacts {
  std::string inbound;      // tag of the inbound the flow arrived on
  std::string network;      // "tcp" or "udp"
  std::string processPath;  // empty when unknown
  std::string domain;       // sniffed host name; empty when none
  bool sniffed = false;     // a sniff rule already ran for this flow
};

struct Decision {
  enum Kind { kRoute, kReject, kSniff, kHijackDNS } kind = kRoute;
  std::string outbound;               // kRoute: the rule's (or the final) outbound tag
  size_t rule = 0;                    // index of the deciding rule; rules.size() for the final
  std::vector<std::string> sniffers;  // kSniff
  int64_t sniffTimeoutMs = 0;         // kSniff
};

// A direct outbound reached through a chain of selectors, as the controller reports it:
// the direct tag first, then the selectors that led to it, outermost last.
struct Resolved {
  const Outbound* direct = nullptr;
  std::vector<std::string> chains;
};

class Router {
 public:
  explicit Router(const Document& doc);
  ~Router();

  // The first rule that matches. A sniff rule matches only while the flow is not yet
  // sniffed; the caller sniffs, sets `sniffed` (and `domain`) and asks again.
  Decision decide(const FlowFacts& facts) const;

  // Follows selectors from `tag` to a direct outbound with their choices of this moment.
  Resolved resolve(const std::string& tag) const;

  // A selector's current choice; an error for a tag that is not a selector.
  Result<std::string> selected(const std::string& selector) const;
  // Switches a selector. Fails for an unknown selector or a choice it does not offer.
  Error select(const std::string& selector, const std::string& choice);
  const Outbound* selector(const std::string& tag) const;
  const Document& document() const { return doc_; }

 private:
  struct Compiled;
  const Document& doc_;
  std::vector<std::unique_ptr<Compiled>> rules_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> now_;  // guarded by mu_
};

}  // namespace kelvor::engine
