// The core API script, first of the page's scripts: the page-global object
// with its `core` part (`invoke`, `Channel`), its `event` part (`listen`,
// `unlisten`, `emit`, `emitTo`) and read-only `app` and `window` helpers
// over the matching shell commands.
//
// Calls travel to the bridge as "@CALL_EVENT@" events whose detail is
// "{call id}:{message JSON}"; answers come back as "@REPLY_EVENT@" with
// "{call id}:{envelope JSON}"; batches of channel messages and events as
// "@DELIVER_EVENT@" with the JSON text of the item list.
(function () {
  "use strict";
  if (window["@GLOBAL_OBJECT@"]) return;
  const CALL = "@CALL_EVENT@";
  const REPLY = "@REPLY_EVENT@";
  const DELIVER = "@DELIVER_EVENT@";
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
    toJSON() { return { "@CHANNEL_KEY@": this.#id }; }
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
  Object.defineProperty(window, "@GLOBAL_OBJECT@", { value: api, enumerable: false });
})();
