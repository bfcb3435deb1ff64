// The native dialogs' script, after the core API script: adds `dialog`
// (`message`, `open`, `save`, `confirm`) to the page-global object and
// replaces `alert` (a message dialog, not waited for) and `confirm` (an
// asynchronous confirmation dialog).
(function () {
  "use strict";
  const api = window["@GLOBAL_OBJECT@"];
  if (!api || api.dialog) return;
  const invoke = api.core.invoke;
  const text = (value) => (value === undefined ? "" : String(value));
  const dialog = Object.freeze({
    message: (message, options) => invoke("dialog.message", { ...(options || {}), message: text(message) }),
    open: (options) => invoke("dialog.open", options || {}),
    save: (options) => invoke("dialog.save", options || {}),
    confirm: (message, options) => invoke("dialog.confirm", { ...(options || {}), message: text(message) }),
  });
  Object.defineProperty(api, "dialog", { value: dialog, enumerable: true });
  window.alert = function (message) {
    dialog.message(message).catch((err) => console.error("[veltaro] alert failed:", err));
  };
  window.confirm = async function (message) {
    return dialog.confirm(message);
  };
})();
