// The page's side of the bridge to the application: every bound operation as an asynchronous
// call (window.kelvor.Login(user, pass) answers a Promise that resolves with the result or
// rejects with the error's text) and every event as a subscription (window.kelvor.on(name, fn),
// which answers a function that ends the subscription). The program places its configuration
// (the per-start secret and the operation names) in the page it serves, so only that page can
// call it.
(() => {
  const config = JSON.parse(document.getElementById("kelvor-bridge").textContent);
  const secret = config.secret;

  async function call(method, args) {
    let response;
    try {
      response = await fetch("/bridge/call", {
        method: "POST",
        headers: {
          "Authorization": "Bearer " + secret,
          "Content-Type": "application/json",
        },
        body: JSON.stringify({ method, args }),
      });
    } catch (e) {
      throw "The application is not reachable.";
    }
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (body && typeof body.error === "string") throw body.error;
    if (!response.ok || !body) throw "bridge: HTTP " + response.status;
    return body.result;
  }

  // One stream for every subscription. The browser reconnects a stream that ends by itself, but
  // gives up on one refused outright (the program answers 503 past its limit of streams, or is
  // not listening for a moment): then a new stream is opened after 1 s, 2 s, 4 s... up to 10 s,
  // with every subscription on it, until one is open again.
  const listeners = new Set(); // [name, listener]
  let events = null;
  let retryMs = 1000;
  let retryTimer = 0;
  function open() {
    const source = new EventSource("/bridge/events?secret=" + encodeURIComponent(secret));
    events = source;
    for (const [name, listener] of listeners) source.addEventListener(name, listener);
    source.addEventListener("open", () => {
      retryMs = 1000;
    });
    source.addEventListener("error", () => {
      if (events !== source || source.readyState !== EventSource.CLOSED || retryTimer) return;
      events = null;
      retryTimer = setTimeout(() => {
        retryTimer = 0;
        if (!events) open();
      }, retryMs);
      retryMs = Math.min(retryMs * 2, 10000);
    });
  }

  const kelvor = {
    on(name, fn) {
      const listener = (ev) => {
        let payload = [];
        try {
          payload = JSON.parse(ev.data);
        } catch (e) {
          payload = [];
        }
        fn(...(Array.isArray(payload) ? payload : [payload]));
      };
      const entry = [name, listener];
      listeners.add(entry);
      if (events) events.addEventListener(name, listener);
      else if (!retryTimer) open();
      return () => {
        listeners.delete(entry);
        if (events) events.removeEventListener(name, listener);
      };
    },
  };
  for (const name of Object.keys(config.operations)) {
    kelvor[name] = (...args) => call(name, args);
  }
  window.kelvor = Object.freeze(kelvor);
})();
