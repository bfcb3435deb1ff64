/*
 * Holds the four shell scripts as constants with static storage, each handed out as a view by its
 * accessor. The core script and the bridge work together only through string-carrying DOM events
 * on the document. invoke numbers a call and dispatches it, the bridge posts its text to the
 * "veltaro" message handler and dispatches the answer envelope back, and core settles the promise
 * stored under that number. Deliveries reach the bridge's window.__veltaroDeliver, which passes
 * them to core as one event and then releases answers that waited for them. The dialog and link
 * opener scripts extend the object core installs, so they must run after it.
 */
#include "shell/page_scripts.hpp"

namespace veltaro::shell {

namespace {

// Calls travel as "veltaro-bridge:call" events whose detail is
// "{call id}:{message JSON}"; answers come back as "veltaro-bridge:reply"
// with "{call id}:{envelope JSON}"; batches of channel messages and events
// as "veltaro-bridge:deliver" with the JSON text of the item list.
constexpr std::string_view kCore = R"js((function () {
  "use strict";
  if (window.__VELTARO__) return;
  const CALL = "veltaro-bridge:call";
  const REPLY = "veltaro-bridge:reply";
  const DELIVER = "veltaro-bridge:deliver";
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  let nextListener = 1;

  function rethrow(err) {
    queueMicrotask(() => { throw err; });
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let message;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = JSON.stringify({ cmd: String(cmd), bytes: Array.from(bytes) });
      } else {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent(CALL, { detail: id + ":" + message }));
    });
  }

  document.addEventListener(REPLY, (e) => {
    const text = e.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    const id = Number(text.slice(0, colon));
    const slot = pending.get(id);
    if (!slot) return;
    pending.delete(id);
    let envelope;
    try {
      envelope = JSON.parse(text.slice(colon + 1));
    } catch (err) {
      slot.reject(String(err));
      return;
    }
    if (!envelope.ok) {
      slot.reject(envelope.error);
      return;
    }
    let value;
    try {
      value = JSON.parse(envelope.value);
    } catch (err) {
      slot.reject(String(err));
      return;
    }
    slot.resolve(value);
  });

  class Channel {
    #id;
    #onmessage = () => {};
    constructor(onmessage) {
      this.#id = nextChannel++;
      channels.set(this.#id, this);
      if (typeof onmessage === "function") this.#onmessage = onmessage;
    }
    get id() { return this.#id; }
    get onmessage() { return this.#onmessage; }
    set onmessage(handler) { this.#onmessage = handler; }
    toJSON() { return { __veltaroChannel__: this.#id }; }
  }

  document.addEventListener(DELIVER, (e) => {
    let items;
    try {
      items = JSON.parse(e.detail);
    } catch (err) {
      return;
    }
    for (const [kind, target, text] of items) {
      let value;
      try {
        value = JSON.parse(text);
      } catch (err) {
        console.error("[veltaro] undecodable message dropped:", err);
        continue;
      }
      if (kind === "c") {
        const channel = channels.get(target);
        if (!channel) continue;
        try {
          channel.onmessage(value);
        } catch (err) {
          rethrow(err);
        }
      } else if (kind === "e") {
        for (const listener of Array.from(listeners.values())) {
          if (listener.event !== target) continue;
          try {
            listener.handler({ event: target, id: listener.id, payload: value });
          } catch (err) {
            rethrow(err);
          }
        }
      }
    }
  });

  async function unlisten(event, id) {
    listeners.delete(id);
    await invoke("event.unlisten", { event: String(event), handler: id });
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen: handler is not a function");
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler, id });
    try {
      await invoke("event.listen", { event: String(event), handler: id });
    } catch (err) {
      listeners.delete(id);
      throw err;
    }
    return () => unlisten(event, id);
  }

  const api = {};
  const part = (name, value) =>
    Object.defineProperty(api, name, { value: Object.freeze(value), enumerable: true });
  part("core", { invoke, Channel });
  part("event", {
    listen,
    unlisten,
    emit: (event, payload) =>
      invoke("event.emit", { event: String(event), payload: JSON.stringify(payload ?? null) }),
    emitTo: (target, event, payload) => invoke("event.emit_to", {
      target: String(target), event: String(event), payload: JSON.stringify(payload ?? null),
    }),
  });
  part("app", {
    name: () => invoke("app.name"),
    version: () => invoke("app.version"),
    identifier: () => invoke("app.identifier"),
    shellVersion: () => invoke("app.shell_version"),
  });
  part("window", {
    label: () => invoke("window.label"),
    title: () => invoke("window.title"),
    isVisible: () => invoke("window.is_visible"),
    isFocused: () => invoke("window.is_focused"),
    innerSize: () => invoke("window.inner_size"),
  });
  Object.defineProperty(window, "__VELTARO__", { value: api, enumerable: false });
})();
)js";

// Runs once, and only after core, because it returns when __VELTARO__ is missing or already has
// dialog. In message and confirm the options are spread first and the message is set last, so a
// message key in options is overridden; an undefined message becomes "". The replaced alert
// returns at once and only logs a failure. The replaced confirm returns a promise, so a caller
// must await it to get the answer.
constexpr std::string_view kDialog = R"js((function () {
  "use strict";
  const api = window.__VELTARO__;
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
)js";

constexpr std::string_view kLinkOpener = R"js((function () {
  "use strict";
  const api = window.__VELTARO__;
  if (!api || api.shell) return;
  const open = (path) => api.core.invoke("shell.open", { path: String(path) });
  Object.defineProperty(api, "shell", { value: Object.freeze({ open }), enumerable: true });
  const schemes = /^(https?:\/\/|mailto:|tel:)/;
  function start() {
    if (!document.body) return;
    document.body.addEventListener("click", (e) => {
      let element = e.target;
      while (element && element.localName !== "a") element = element.parentElement;
      if (!element) return;
      const href = element.href;
      if (typeof href !== "string" || href === "" || !schemes.test(href)) return;
      if (element.target !== "_blank") return;
      e.preventDefault();
      open(href).catch((err) => console.error("[veltaro] opening a link failed:", err));
    });
  }
  if (document.readyState === "interactive" || document.readyState === "complete") {
    start();
  } else {
    document.addEventListener("DOMContentLoaded", start, true);
  }
})();
)js";

// Answers are forwarded in the order they arrive, and never ahead of the deliveries they wait for
// unless the timer fires. An envelope's "after" (0 when missing or unparseable) must be at most
// the count of delivered items, and while anything is held each new answer queues behind it.
// Example: delivered is 3 and an answer with after 5 is held; a batch of two items raises
// delivered to 5, and release forwards the answer. If no item arrives within 2000 ms of arming the
// timer, every held answer is forwarded; any arrival re-arms it.
constexpr std::string_view kBridge = R"js((function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.veltaro;
  if (!handler) return;
  // Answers wait here until every message sent before them has arrived.
  let delivered = 0;
  let held = [];
  function forward(id, envelope) {
    document.dispatchEvent(new CustomEvent("veltaro-bridge:reply", { detail: id + ":" + envelope }));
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
  // for a long while, one was lost (the page was replaced meanwhile), and
  // the answers go on rather than never.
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
    }, 2000);
  }
  function release() {
    while (held.length > 0 && held[0].after <= delivered) {
      const { id, envelope } = held.shift();
      forward(id, envelope);
    }
  }
  document.addEventListener("veltaro-bridge:call", (e) => {
    const text = e.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    if (colon < 1) return;
    const id = text.slice(0, colon);
    handler.postMessage(text.slice(colon + 1)).then(
      (envelope) => reply(id, envelope),
      (err) => reply(id, JSON.stringify({ ok: false, error: String((err && err.message) || err) })));
  });
  window.__veltaroDeliver = (items) => {
    delivered += items.length;
    document.dispatchEvent(new CustomEvent("veltaro-bridge:deliver", { detail: JSON.stringify(items) }));
    release();
  };
})();
)js";

}  // namespace

// In the core script, ArrayBuffer or typed-array arguments travel as an array of byte numbers
// under "bytes", and undefined arguments travel as {}. A reply settles only a pending id, and only
// once. A failed envelope rejects with its error, and "value" is JSON text that is parsed a second
// time. A Channel serializes as {__veltaroChannel__: id}, the number that deliveries of kind "c"
// are routed by. Listeners are copied before dispatch and a throwing handler is rethrown in a
// microtask, so the others still run.
std::string_view core_api_script() {
    return kCore;
}
std::string_view dialog_script() {
    return kDialog;
}
std::string_view link_opener_script() {
    return kLinkOpener;
}
// Must run in the bridge's world: it reads window.webkit.messageHandlers.veltaro and does nothing
// when that handler is absent. A call text without a colon, or with an empty id, is ignored.
std::string_view bridge_script() {
    return kBridge;
}

}  // namespace veltaro::shell
