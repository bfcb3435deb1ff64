// The link opener's script, after the core API script: adds `shell`
// (`open`) to the page-global object and, from the moment the document is
// interactive, opens qualifying link clicks (a web, mail or telephone
// address in a link that targets "_blank") through it.
(function () {
  "use strict";
  const api = window["@GLOBAL_OBJECT@"];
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
