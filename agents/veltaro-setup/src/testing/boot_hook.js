// The test build's boot hook, in the bridge's world: when the page
// dispatches "@BOOTED_EVENT@" on its document, it posts "booted " and the
// event's detail (or "null" when the detail is not a text) to the test
// build's handler "@TEST_BOOT_HANDLER@". Without that handler (the release
// program never registers it) it does nothing.
(function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers["@TEST_BOOT_HANDLER@"];
  if (!handler) return;
  document.addEventListener("@BOOTED_EVENT@", (e) => {
    const detail = typeof e.detail === "string" ? e.detail : "null";
    handler.postMessage("booted " + detail);
  }, { once: true });
})();
