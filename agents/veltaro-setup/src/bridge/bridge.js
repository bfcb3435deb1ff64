// The bridge, in a script world of its own that the page's scripts can't
// reach. It alone can post to the native message handler: it forwards the
// page's calls ("@CALL_EVENT@") to it, and hands the answers
// ("@REPLY_EVENT@") and the delivery batches ("@DELIVER_EVENT@", through
// the function the native side calls) back to the page as DOM events that
// carry strings only.
(function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers["@BRIDGE_HANDLER@"];
  if (!handler) return;
  // Answers wait here until every message sent before them has arrived.
  let delivered = 0;
  let held = [];
  function forward(id, envelope) {
    document.dispatchEvent(new CustomEvent("@REPLY_EVENT@", { detail: id + ":" + envelope }));
  }
  function reply(id, envelope) {
    let after = 0;
    try {
      after = JSON.parse(envelope).after || 0;
    } catch (e) {}
    if (after <= delivered && held.length === 0) {
      forward(id, envelope);
    } else {
      held.push({ id, envelope, after });
      watch();
    }
  }
  // The batches an answer waits for were sent before it; if none arrives
  // for LOST_BATCH_MS, one was lost (the page was replaced meanwhile), and
  // the answers go on rather than never: then an answer may reach the page
  // before messages that were sent ahead of it and arrive later still.
  const LOST_BATCH_MS = 2000;
  let watching = false;
  function watch() {
    if (watching) return;
    watching = true;
    const seen = delivered;
    setTimeout(() => {
      watching = false;
      if (held.length === 0) return;
      if (delivered === seen) {
        for (const { id, envelope } of held.splice(0)) forward(id, envelope);
      } else {
        watch();
      }
    }, LOST_BATCH_MS);
  }
  function release() {
    while (held.length > 0 && held[0].after <= delivered) {
      const { id, envelope } = held.shift();
      forward(id, envelope);
    }
  }
  document.addEventListener("@CALL_EVENT@", (e) => {
    const text = e.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    if (colon < 1) return;
    const id = text.slice(0, colon);
    handler.postMessage(text.slice(colon + 1)).then(
      (envelope) => reply(id, envelope),
      (err) => reply(id, JSON.stringify({ ok: false, error: String((err && err.message) || err) })));
  });
  window["@DELIVER_FUNCTION@"] = (items) => {
    delivered += items.length;
    document.dispatchEvent(new CustomEvent("@DELIVER_EVENT@", { detail: JSON.stringify(items) }));
    release();
  };
})();
