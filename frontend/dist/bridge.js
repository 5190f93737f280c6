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

  // One stream for every subscription; the browser reconnects it by itself after a break.
  let events = null;
  function stream() {
    if (!events) {
      events = new EventSource("/bridge/events?secret=" + encodeURIComponent(secret));
    }
    return events;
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
      stream().addEventListener(name, listener);
      return () => stream().removeEventListener(name, listener);
    },
  };
  for (const name of Object.keys(config.operations)) {
    kelvor[name] = (...args) => call(name, args);
  }
  window.kelvor = Object.freeze(kelvor);
})();
