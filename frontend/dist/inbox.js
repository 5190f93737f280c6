// The inbox: the bell with its count and the messages the service sends.
"use strict";

// The inbox starts empty again after sign-out.
function resetInbox() {}

function wireInbox() {}

function subscribeInbox(k) {
  k.on("notifications", () => {});
}
