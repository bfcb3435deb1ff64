// The wizard's controller: boots with the saved position, what is installed
// and the defaults, walks the operator through the welcome, server and token
// steps, runs the install with its live checklist and shows the final
// report. It reaches the native side only through the shell's API object.
//
// Every text that comes from the native side or a server is set as text
// (textContent), never parsed as markup; elements are built with
// createElement.
//
// The names between two at signs are those the page shares with the native
// side: the build puts their values from bridge/names.hpp in their place.
//
// Keyboard and screen-reader users follow the same steps: the focus moves
// into each step as it is shown and never falls to the page when the control
// that had it goes. What a screen reader says comes with the focus: a step's
// section is named by its heading and described by its lead, Retry by the
// failure, Finish by the done text. What a sighted user sees change besides
// (the install's rows, the download, the snackbar) is told through the
// status line, for the readers that read live regions.

const api = window["@GLOBAL_OBJECT@"] || {};
const invoke = api.core && api.core.invoke;
const Channel = api.core && api.core.Channel;
const listen = api.event && api.event.listen;

const STEPS = ["welcome", "server", "token", "install", "done"];
const ROLES = ["daemon-system", "daemon-machine", "daemon-user", "tunnel-client"];

const state = {
  step: "welcome",
  role: null,
  roleAck: false,
  detection: null,
  server: "",
  device: "",
  token: "", // page memory only; never saved
  tokenView: null,
  tokenValidating: false,
  installError: null,
  installErrorStep: null,
  installDone: null,
  msiSpawned: false,
  totalBytes: 0,
};

const DEFAULT_SNACKBAR_MS = 4000;
const LONG_SNACKBAR_MS = 30000;
const TOKEN_DEBOUNCE_MS = 350;
const PROGRESS_PAINT_MS = 100;
// Between the snackbar and the window's bottom edge, and above it.
const SNACKBAR_GAP_PX = 12;
const URL_RULE = /^https?:\/\/[^\s]+$/i;
// A URL that starts with a scheme of any kind ("ftp://", "https://"); a
// host and port ("localhost:8080") has none.
const SCHEME_RULE = /^[a-z][a-z0-9+.-]*:\/\//i;
// How many of its latest messages the status line and the alert line keep
// (a screen reader may read an added one a moment later).
const ANNOUNCEMENTS_KEPT = 6;

const DETECTION_FALLBACK = Object.freeze({
  agent: { supported: false, kind: "clean", peruserVersion: null, permachineVersion: null, ambiguous: false },
  tunnel: { installed: false, machineName: null, configPath: null },
});

let tokenTimer = null;
// True from a paste into the token field until what the pasted token is
// has been told (or another key or change in the field comes first).
let tokenPasted = false;
let snackbarTimer = null;
let snackbarLane = 0; // the snackbar lane's height while it is open, else 0

// The checklist: event type → the last event of that type, in first-seen order.
const installRows = new Map();
let lastProgressPaint = 0;
// What the status line last told of each checklist row (type → message).
const rowsHeard = new Map();
// The tenth of the download the status line last told (0 until 10 %).
let downloadTenthHeard = 0;
// True from a click on "Install →" or Retry until the install step is shown,
// so a second click meanwhile finds the button disabled.
let installStarting = false;

const $ = (id) => document.getElementById(id);

function show(element, visible) {
  element.hidden = !visible;
}

// The most characters (UTF-16 code units) one text of the page shows. A
// server's text can be as long as its answer (1 MiB), and the web view takes
// seconds to lay out texts of a million characters, each time the page
// changes. The texts the page means to show are far shorter (a server's
// error body comes cut to 2,000 characters), so only a longer one is
// shortened: to its first and last 10,000 characters, "…" between them.
const SHOWN_TEXT_MAX = 20000;

function shortened(text) {
  if (text.length <= SHOWN_TEXT_MAX) return text;
  const half = SHOWN_TEXT_MAX / 2;
  // Whole characters only: a cut never splits a surrogate pair.
  const head = text.slice(0, half).replace(/[\uD800-\uDBFF]$/, "");
  const tail = text.slice(-half).replace(/^[\uDC00-\uDFFF]/, "");
  return `${head}…${tail}`;
}

function setText(element, text) {
  element.textContent = shortened(String(text));
}

// `work` as a function that tells its failure on the console, once, instead
// of throwing it. The announcer and the snackbar tell the page's own errors:
// thrown from there, a failure would reach the page's error listener, whose
// snackbar tells it through the announcer again, in a turn of its own that
// fails again, and the script would never return.
function quietly(what, work) {
  return (...args) => {
    try {
      return work(...args);
    } catch (err) {
      console.error(`[${what}] failed:`, err);
      return undefined;
    }
  };
}

// ---- what a screen reader is told -------------------------------------------

// Messages for the status line and the alert line not yet told.
const untold = { "wizard-status": [], "wizard-alert": [] };

// Tells screen readers `message` through the status line (polite), or the
// alert line when `urgent`. What one task of the script tells goes out as
// one element, added once it ends: this web view tells assistive
// technologies of an added element, not of a changed text, and an element
// added and removed within one task is never told at all.
function announce(message, urgent = false) {
  const id = urgent ? "wizard-alert" : "wizard-status";
  const queue = untold[id];
  queue.push(String(message));
  if (queue.length > 1) return;
  queueMicrotask(quietly("announce", () => {
    const messages = queue.splice(0);
    const line = $(id);
    let item;
    if (messages.length === 1) {
      item = document.createElement("p");
      setText(item, messages[0]);
    } else {
      item = document.createElement("div");
      for (const text of messages) {
        const part = document.createElement("p");
        setText(part, text);
        item.append(part);
      }
    }
    line.append(item);
    while (line.childElementCount > ANNOUNCEMENTS_KEPT) line.firstElementChild.remove();
  }));
}

// `work` in a task of its own once the page has drawn its next frame, and
// the web view has brought its accessibility tree up to date with it.
const afterFrame = (work) => requestAnimationFrame(() => setTimeout(quietly("afterFrame", work), 0));

// Tells screen readers `text` (a shown element beside `field`, which has
// the focus and keeps it): the field points at it as its active descendant
// for one frame, which Orca says at once ("Start the server URL with
// https:// or http://."), and nothing else this web view does while the
// focus stays in a field is heard: neither a changed description nor a
// live region. It points there once the text has been drawn: an element
// just shown is not yet in the accessibility tree for good (Orca found it
// gone). Orca then takes the text for where the user is, and would read
// the next letter typed as one of its own navigation keys, so once the web
// view has told it, the caret steps one character aside and back: a caret
// moved in the field gives Orca its place back, silently, as the last key
// was no caret key. Only in a field with text and a bare caret (the caret
// can't step in an empty field, and a selection stepped over would be read
// out: the token's), and only while the user has not moved on.
function tellBeside(field, text) {
  const { selectionStart: start, selectionEnd: end } = field;
  const still = () =>
    document.activeElement === field &&
    !text.hidden &&
    field.selectionStart === start &&
    field.selectionEnd === end;
  if (!still() || field.value === "" || start !== end) return;
  afterFrame(() => {
    if (!still()) return;
    field.setAttribute("aria-activedescendant", text.id);
    afterFrame(() => {
      field.removeAttribute("aria-activedescendant");
      if (!still()) return;
      const aside = start > 0 ? start - 1 : start + 1;
      field.setSelectionRange(aside, aside);
      setTimeout(quietly("tellBeside", () => {
        if (document.activeElement === field && field.selectionStart === aside && field.selectionEnd === aside)
          field.setSelectionRange(start, end);
      }), 0);
    });
  });
}

// Ties a field to the texts that describe it: its hint and whichever of
// `details` and `problems` show (a hidden one would still be read).
function describe(field, hintId, problems, details = []) {
  const shown = problems.filter((id) => !$(id).hidden);
  const told = details.filter((id) => !$(id).hidden);
  field.setAttribute("aria-describedby", [hintId, ...told, ...shown].join(" "));
  if (shown.length > 0) field.setAttribute("aria-invalid", "true");
  else field.removeAttribute("aria-invalid");
}

// ---- focus -------------------------------------------------------------------

// The step whose section render() showed last; null before the first.
let shownStep = null;

const canFocus = (element) =>
  element !== null && element.isConnected && !element.disabled && element.getClientRects().length > 0;

// The element that last lost the focus to nothing (to the page itself).
let lastBlurred = null;
document.addEventListener("focusout", (event) => {
  if (event.relatedTarget === null) lastBlurred = event.target;
});
document.addEventListener("focusin", (event) => {
  lastBlurred = null;
  // A one-line field that takes the focus from the keyboard has its text
  // selected as the focus comes. The page's layout is brought up to date
  // here, so that the web view tells the focus at once, before the
  // selection: Orca reads a selection it hears of first as news of its own,
  // and said the field's text twice.
  if (event.target.matches("input[type='text'], input[type='url']")) void document.body.offsetHeight;
});

// When the control that had the focus has just been hidden or disabled, the
// focus goes to the first of `fallbacks` (ids) that can take it, else to the
// step's section: never to the page itself.
function keepFocus(fallbacks) {
  const active = document.activeElement;
  const lost = active === null || active === document.body ? lastBlurred : active;
  if (lost === null || canFocus(lost)) return;
  const section = $(`step-${state.step}`);
  if (lost.closest("section.step") !== section) return;
  const next = fallbacks.map($).find(canFocus) || section;
  next.focus();
}

// Enter in a one-line field presses the step's primary button when it may
// be pressed; while it may not, the reason the field shows under it is
// told. (The token field has several lines only to show a long token:
// a token is one line, so Enter never breaks it.)
function enterPresses(fieldIds, buttonId) {
  for (const id of fieldIds) {
    $(id).addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      if (event.shiftKey || event.altKey || event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      const button = $(buttonId);
      if (!button.disabled) button.click();
      else if ($(`${id}-problem`) !== null) tellBeside(event.currentTarget, $(`${id}-problem`));
    });
  }
}

// ---- lookups ------------------------------------------------------------

function roleFlavour(role) {
  switch (role) {
    case "daemon-system":
      return "permachine-system-context";
    case "daemon-machine":
      return "permachine";
    case "daemon-user":
      return "peruser";
    default:
      return null;
  }
}

function roleLabel(role) {
  switch (role) {
    case "daemon-system":
      return "Background service (pre-logon)";
    case "daemon-machine":
      return "Attended service";
    case "daemon-user":
      return "This user only";
    case "tunnel-client":
      return "Tunnel client";
    default:
      return role === null || role === undefined ? "(none)" : String(role);
  }
}

function flavourLabel(flavour) {
  switch (flavour) {
    case "peruser":
      return "perUser";
    case "permachine":
      return "perMachine";
    case "permachine-system-context":
      return "perMachine + SystemContext";
    default:
      return flavour;
  }
}

const isDaemonRole = (role) => roleFlavour(role) !== null;

// ---- snackbar, errors, leaving ---------------------------------------------

// The snackbar shows in a lane of its own at the bottom of the window: while
// it shows, the page ends above the lane (and scrolls by as much, so what was
// at the window's bottom stays in sight), so it covers no title or control.
function openSnackbarLane(bar) {
  const lane = bar.offsetHeight + 2 * SNACKBAR_GAP_PX;
  const root = document.documentElement;
  root.style.setProperty("--snackbar-lane", `${lane}px`);
  root.classList.add("snackbar-lane");
  document.body.scrollTop += lane - snackbarLane;
  snackbarLane = lane;
}

function closeSnackbarLane() {
  document.documentElement.classList.remove("snackbar-lane");
  snackbarLane = 0;
}

// The snackbar tells the page's own errors too, so it never throws.
const showSnackbar = quietly("showSnackbar", function showSnackbar(message, durationMs = DEFAULT_SNACKBAR_MS) {
  const bar = $("snackbar");
  setText(bar, message);
  show(bar, true);
  // The bar is a status of its own, but one that has just appeared is not
  // read out: the status line tells it.
  announce(message);
  openSnackbarLane(bar);
  clearTimeout(snackbarTimer);
  snackbarTimer = setTimeout(() => {
    snackbarTimer = null;
    show(bar, false);
    closeSnackbarLane();
  }, durationMs);
});

window.addEventListener("error", (event) => {
  console.error("[window.error]", event.message, event.error);
  showSnackbar(`Wizard error: ${event.message}`, LONG_SNACKBAR_MS);
});

window.addEventListener("unhandledrejection", (event) => {
  console.error("[unhandledrejection]", event.reason);
  showSnackbar(`Wizard error: ${event.reason}`, LONG_SNACKBAR_MS);
});

async function exitWizard() {
  try {
    await invoke("cmd_exit_wizard");
  } catch (err) {
    console.warn("[exitWizard] cmd_exit_wizard failed, falling back:", err);
    window.close();
  }
}

// ---- saved position and navigation ------------------------------------------

async function persistState() {
  try {
    await invoke("cmd_save_state", {
      state: {
        schemaVersion: 1,
        step: state.step,
        role: state.role,
        serverUrl: state.server,
        deviceName: state.device,
      },
    });
  } catch (err) {
    console.warn("save wizard state failed:", err);
  }
}

async function gotoStep(name) {
  state.step = name;
  await persistState();
  render();
}

function render() {
  for (const name of STEPS) show($(`step-${name}`), name === state.step);
  const current = STEPS.indexOf(state.step);
  for (const item of document.querySelectorAll(".step-indicator li")) {
    item.classList.remove("active", "done");
    item.removeAttribute("aria-current");
    const index = STEPS.indexOf(item.dataset.step);
    if (index < current) item.classList.add("done");
    else if (index === current) {
      item.classList.add("active");
      item.setAttribute("aria-current", "step");
    }
  }
  RENDERERS[state.step]();
  // A step the page goes on to takes the focus on its section (which only a
  // script can focus), so a keyboard goes on from there and a screen reader
  // says the step's heading and lead; the done step's on Finish, which says
  // the done text. Finish, at the step's end, does not scroll the step's
  // heading away while any of it shows. The first step shown at start leaves
  // the focus where the user will put it.
  if (state.step !== shownStep) {
    if (shownStep !== null && state.step === "done") {
      const finish = $("done-finish");
      finish.focus({ preventScroll: true });
      if (finish.getBoundingClientRect().top >= window.innerHeight) finish.scrollIntoView({ block: "nearest" });
    } else if (shownStep !== null) $(`step-${state.step}`).focus();
    shownStep = state.step;
  }
}

// ---- boot ------------------------------------------------------------------

async function init() {
  wireGlobalListeners();
  await loadPersistedState();
  await probeAndRender();
  document.dispatchEvent(new CustomEvent("@BOOTED_EVENT@", { detail: JSON.stringify(Object.keys(api)) }));
}

function wireGlobalListeners() {
  wireWelcome();
  wireServer();
  wireToken();
  wireInstall();
  wireDone();
  // A missing or refused event permission must never stop the buttons.
  const unavailable = (err) => console.warn("single-instance listener unavailable:", err);
  try {
    Promise.resolve(
      listen("@INSTALLER_ALREADY_RUNNING@", () =>
        showSnackbar("Wizard is already running — finish the current install first."),
      ),
    ).catch(unavailable);
  } catch (err) {
    unavailable(err);
  }
}

async function loadPersistedState() {
  let saved;
  try {
    saved = await invoke("cmd_load_state");
  } catch (err) {
    console.warn("load wizard state failed:", err);
    return;
  }
  if (saved === null || typeof saved !== "object") return;
  state.role = ROLES.includes(saved.role) ? saved.role : null;
  state.server = typeof saved.serverUrl === "string" ? saved.serverUrl.trim() : "";
  state.device = typeof saved.deviceName === "string" ? saved.deviceName.trim() : "";
  // An install that was interrupted or finished is not resumed.
  if (saved.step === "install" || saved.step === "done") state.step = "welcome";
  else state.step = STEPS.includes(saved.step) ? saved.step : "welcome";
}

async function probeAndRender() {
  try {
    state.detection = await invoke("cmd_detect_install");
  } catch (err) {
    state.detection = structuredClone(DETECTION_FALLBACK);
    showSnackbar(`Detection failed: ${err}`);
  }
  // Defaults go only into empty fields, one call after the other.
  if (state.server === "") state.server = String(await invoke("cmd_default_server_url")).trim();
  if (state.device === "") state.device = String(await invoke("cmd_default_device_name")).trim();
  render();
}

// ---- welcome step ----------------------------------------------------------

function wireWelcome() {
  $("welcome-cancel").addEventListener("click", () => exitWizard());
  $("welcome-continue").addEventListener("click", () => gotoStep("server"));
  for (const input of document.querySelectorAll("input[name='role']")) {
    input.addEventListener("change", () => {
      state.role = input.value;
      state.roleAck = false;
      $("cross-flavour-ack").checked = false;
      state.tokenView = null; // the token check depends on the role
      persistState();
      renderWelcome();
    });
  }
  $("cross-flavour-ack").addEventListener("change", () => {
    state.roleAck = $("cross-flavour-ack").checked;
    renderWelcome();
  });
}

function crossFlavourWarning(agentDetect, flavour) {
  if (flavour === null || !agentDetect || !agentDetect.supported) return null;
  const wantsMachine = flavour.startsWith("permachine");
  const wantsUser = flavour === "peruser";
  const lost = "Your existing enrollment will be lost; you'll need a fresh enrollment token from your administrator.";
  if (agentDetect.kind === "peruser" && wantsMachine) return `Switching from perUser → perMachine. ${lost}`;
  if (agentDetect.kind === "permachine" && wantsUser) return `Switching from perMachine → perUser. ${lost}`;
  if (agentDetect.kind === "ambiguous")
    return "Both perUser and perMachine installs detected. The MSI's cleanup custom action will remove the one not selected.";
  return null;
}

function daemonSummary(agent) {
  if (!agent.supported) return "Daemon: not available on this platform (Windows-only).";
  const version = (value, missing) => (value === null || value === undefined ? missing : value);
  switch (agent.kind) {
    case "clean":
      return "Daemon: no existing install detected.";
    case "peruser":
      return `Daemon: existing perUser install (version ${version(agent.peruserVersion, "unknown")}).`;
    case "permachine":
      return `Daemon: existing perMachine install (version ${version(agent.permachineVersion, "unknown")}).`;
    case "ambiguous":
      return `Daemon: both flavours installed (perUser ${version(agent.peruserVersion, "?")} + perMachine ${version(agent.permachineVersion, "?")}).`;
    default:
      return null;
  }
}

function renderWelcome() {
  const agentSummary = $("detect-agent-summary");
  if (state.detection === null) {
    setText(agentSummary, "Probing…");
    return;
  }
  const agent = state.detection.agent || {};
  const tunnel = state.detection.tunnel || {};

  const summary = daemonSummary(agent);
  if (summary !== null) setText(agentSummary, summary);
  show($("detect-ambiguous-warning"), agent.kind === "ambiguous");

  if (tunnel.installed) {
    const machine =
      typeof tunnel.machineName === "string" && tunnel.machineName !== "" ? ` (machine: ${tunnel.machineName})` : "";
    setText(
      $("detect-tunnel-summary"),
      `Tunnel client: already configured${machine} at ${tunnel.configPath}. Continuing will overwrite the enrollment.`,
    );
  } else {
    setText($("detect-tunnel-summary"), "Tunnel client: not configured on this machine.");
  }

  const supported = agent.supported === true;
  show($("platform-note"), !supported);
  for (const card of document.querySelectorAll(".role-daemon")) show(card, supported);
  if (!supported && isDaemonRole(state.role)) state.role = null;

  if (state.role !== null) {
    const input = document.querySelector(`input[name='role'][value='${state.role}']`);
    if (input) input.checked = true;
  }

  const warning = crossFlavourWarning(agent, roleFlavour(state.role));
  show($("cross-flavour-warning"), warning !== null);
  setText($("cross-flavour-warning-text"), warning === null ? "" : warning);

  $("welcome-continue").disabled = !(state.role !== null && (warning === null || state.roleAck));
  // An unticked acknowledgement keeps Continue disabled: the warning is why.
  const ack = $("cross-flavour-ack");
  if (warning !== null && !state.roleAck) ack.setAttribute("aria-invalid", "true");
  else ack.removeAttribute("aria-invalid");
}

// ---- server step -------------------------------------------------------------

function wireServer() {
  const url = $("server-url");
  const device = $("device-name");
  $("server-back").addEventListener("click", () => gotoStep("welcome"));
  $("server-continue").addEventListener("click", () => {
    state.server = url.value.trim();
    state.device = device.value.trim();
    gotoStep("token");
  });
  url.addEventListener("input", () => {
    state.server = url.value.trim();
    renderServer();
  });
  device.addEventListener("input", () => {
    state.device = device.value.trim();
    renderServer();
  });
  enterPresses(["server-url", "device-name", "adv-overlay-routes", "adv-tunnel-routes"], "server-continue");
  url.addEventListener("blur", () => persistState());
  device.addEventListener("blur", () => {
    renderServer();
    persistState();
  });
}

function renderServer() {
  const url = $("server-url");
  const device = $("device-name");
  // Writing the trimmed URL back makes a typed blank at either end vanish at
  // once. The device name is written back once the operator leaves the
  // field: while typing, the blank between two words must stay.
  if (url.value !== state.server) url.value = state.server;
  if (document.activeElement !== device && device.value !== state.device) device.value = state.device;
  $("server-continue").disabled = !(URL_RULE.test(state.server) && state.device !== "");
  show($("advanced-wrap"), state.role !== "tunnel-client");

  // Why Continue stays disabled, beside the field that holds it back.
  const urlProblem = serverUrlProblem(state.server);
  setText($("server-url-problem"), urlProblem === null ? "" : urlProblem);
  show($("server-url-problem"), urlProblem !== null);
  describe(url, "server-url-hint", ["server-url-problem"]);
  const deviceProblem = state.device === "" ? "Enter a device name." : null;
  setText($("device-name-problem"), deviceProblem === null ? "" : deviceProblem);
  show($("device-name-problem"), deviceProblem !== null);
  describe(device, "device-name-hint", ["device-name-problem"]);
}

// What keeps the server URL `url` (trimmed) from being used, or null.
function serverUrlProblem(url) {
  if (URL_RULE.test(url)) return null;
  if (url === "") return "Enter the server URL.";
  if (/^https?:\/\//i.test(url))
    return /\s/.test(url) ? "Remove the spaces from the server URL." : "Add the server's address after the scheme.";
  if (SCHEME_RULE.test(url)) return "Only https:// and http:// server URLs work.";
  return "Start the server URL with https:// or http://.";
}

function gatherAdvanced() {
  if (state.role === "tunnel-client") return null;
  return {
    overlayEnabled: $("adv-overlay").checked,
    advertiseLocalSubnets: $("adv-local-subnets").checked,
    autoGrantSession: $("adv-auto-grant").checked,
    overlayAdvertisedRoutes: $("adv-overlay-routes").value.trim(),
    advertiseRoutes: $("adv-tunnel-routes").value.trim(),
  };
}

// ---- token step --------------------------------------------------------------

// The token field's placeholder shows while the field is empty (it is
// drawn over the field: a placeholder of the field's own is read out).
function showTokenPlaceholder() {
  show($("token-placeholder"), $("token-input").value === "");
}

function wireToken() {
  const field = $("token-input");
  $("token-back").addEventListener("click", () => {
    clearTimeout(tokenTimer);
    tokenTimer = null;
    state.token = "";
    state.tokenView = null;
    field.value = "";
    showTokenPlaceholder();
    gotoStep("server");
  });
  $("token-continue").addEventListener("click", () => runInstall());
  enterPresses(["token-input"], "token-continue");
  field.addEventListener("keydown", () => {
    tokenPasted = false;
  });
  field.addEventListener("input", (event) => {
    state.token = field.value;
    tokenPasted = event.inputType === "insertFromPaste";
    showTokenPlaceholder();
    clearTimeout(tokenTimer);
    tokenTimer = setTimeout(() => {
      tokenTimer = null;
      validateToken();
    }, TOKEN_DEBOUNCE_MS);
  });
}

async function validateToken() {
  const token = state.token.trim();
  if (token === "") {
    state.tokenView = null;
    renderToken();
    return;
  }
  state.tokenValidating = true;
  renderToken();
  try {
    const view = await invoke("cmd_validate_token", { token, role: state.role });
    state.tokenView = { ...view, error: null };
  } catch (err) {
    state.tokenView = { error: String(err) };
  }
  state.tokenValidating = false;
  renderToken();
  // What a pasted token is, heard at once: its issuer, type and expiry, or
  // the warning that holds "Install →" back (never the token itself).
  if (tokenPasted && state.token.trim() === token) {
    tokenPasted = false;
    const warning = ["token-warn-audience", "token-warn-expired", "token-warn-parse"].map($).find((w) => !w.hidden);
    tellBeside($("token-input"), warning || $("token-info"));
  }
}

function formatExpiry(unix) {
  const when = new Date(unix * 1000);
  const minutes = Math.round((when.getTime() - Date.now()) / 60000);
  const stamp = when.toLocaleString();
  if (minutes < 0) return `${stamp} (${-minutes} min ago)`;
  if (minutes < 60) return `${stamp} (in ${minutes} min)`;
  return stamp;
}

const present = (value) => value !== null && value !== undefined;

function renderToken() {
  setText(
    $("token-lead"),
    state.role === "tunnel-client"
      ? "Paste a tunnel-enrollment token from Admin → Tunnels."
      : "Paste a fresh enrollment token from Admin → Agents.",
  );
  const info = $("token-info");
  const audience = $("token-warn-audience");
  const expired = $("token-warn-expired");
  const parse = $("token-warn-parse");
  const proceed = $("token-continue");
  for (const element of [info, audience, expired, parse]) show(element, false);
  proceed.disabled = true;
  // The token's issuer, type and expiry are read with the field, after its
  // hint (never the token itself).
  const warned = () =>
    describe(
      $("token-input"),
      "token-input-hint",
      ["token-warn-audience", "token-warn-expired", "token-warn-parse"],
      ["token-info"],
    );
  warned();

  const view = state.tokenView;
  if (state.tokenValidating || view === null) return;
  if (present(view.error)) {
    show(parse, true);
    warned();
    return;
  }

  show(info, true);
  const typeName = present(view.tokenType) ? view.tokenType : present(view.audience) ? view.audience : "(none)";
  setText($("token-issuer"), present(view.issuer) ? view.issuer : "(none)");
  setText($("token-type"), typeName);
  setText(
    $("token-expiry"),
    present(view.expiresAtUnix) && view.expiresAtUnix !== 0 ? formatExpiry(view.expiresAtUnix) : "(no exp)",
  );
  // Its lines, in order, as the group's name (named by reference to them,
  // the web view gave Orca the lines out of order).
  info.setAttribute("aria-label", [...info.querySelectorAll("p")].map((line) => line.textContent).join(" "));

  if (view.audienceMatches === false) {
    setText($("token-warn-aud-name"), typeName);
    show(audience, true);
  } else if (view.appearsExpired === true) {
    show(expired, true);
  } else {
    proceed.disabled = installStarting;
  }
  warned();
}

// ---- install step ------------------------------------------------------------

const mb = (bytes) => (Number(bytes || 0) / 1000000).toFixed(1);

function stageLabel(stage) {
  switch (stage) {
    case "env_var_write":
      return "Writing service env-var";
    case "service_restart":
      return "Restarting service";
    case "unknown":
      return "SystemContext step";
    default:
      return `SystemContext (${stage})`;
  }
}

function stageHeading(stage) {
  switch (stage) {
    case "env_var_write":
      return "Writing the service env-var failed";
    case "service_restart":
      return "Restarting the service failed";
    case "unknown":
      return "SystemContext step failed";
    default:
      return `SystemContext (${stage}) failed`;
  }
}

const STEP_LABELS = {
  Started: "Install started",
  PreflightStarted: "Pre-flight checks",
  DownloadStarted: "Downloading",
  ExtractStarted: "Extracting archive",
  IntegrationStarted: "Wiring up PATH",
  EnrollStarted: "Enrolling with Veltaro",
  Done: "Done",
};

// The class and text of the checklist row of `event`.
function rowFor(event) {
  const d = event.data;
  switch (event.type) {
    case "PreflightOk":
      return ["ok", `Pre-flight: detected ${d.existing}`];
    case "PreflightWarning":
      return ["warning", `Pre-flight warning: ${d.message}`];
    case "AssetResolving":
      return ["running", `Resolving download URL (${d.artifact})`];
    case "AssetResolved":
      return ["ok", `Resolved tag ${d.tag} (${mb(d.sizeBytes)} MB)`];
    case "DownloadVerified": {
      if (d.sha256Match === true) return ["ok", "Download verified (SHA256)"];
      // The digest the run's lookup announced tells why the check failed.
      const resolved = installRows.get("AssetResolved");
      const announced = resolved && present(resolved.data.digest);
      return [
        "warning",
        announced
          ? "Download not verified (its SHA256 digest did not match)"
          : "Download not verified (the server gave no SHA256 digest)",
      ];
    }
    case "MsiSpawned":
      return ["running", `Running MSI installer (PID ${d.pid})`];
    case "MsiCompleted":
      return ["ok", `MSI installer finished (exit ${d.code}, ${d.decoded})`];
    case "ExtractDone":
      return ["ok", `Extracted. Binary at ${d.tunnelBinary}`];
    case "IntegrationDone":
      return [
        "ok",
        `Integration: PATH ${d.pathUpdated ? "updated" : "unchanged"}; shortcut ${d.shortcutCreated ? "created" : "skipped"}`,
      ];
    case "EnrollOk":
      return ["ok", `Enrolled (${d.principalKind} ${d.principalId})`];
    case "Done":
      return ["ok", STEP_LABELS.Done];
    case "Error":
      return ["error", `Error at ${d.step}: ${d.message}`];
    case "SystemContextError": {
      const hint = present(d.hint) && d.hint !== "" ? ` — ${d.hint}` : "";
      return ["error", `${stageLabel(d.stage)} failed: ${d.message}${hint}`];
    }
    default:
      return ["running", STEP_LABELS[event.type] || String(event.type)];
  }
}

function paintProgress(received, live) {
  const pct = Math.min(100, (Number(received || 0) * 100) / state.totalBytes);
  const label = `${mb(received)} MB of ${mb(state.totalBytes)} MB (${Math.round(pct)}%)`;
  $("progress-fill").style.width = `${pct.toFixed(1)}%`;
  setText($("progress-label"), label);
  const bar = document.querySelector("#install-progress .progress-bar");
  bar.setAttribute("aria-valuenow", String(Math.round(pct)));
  bar.setAttribute("aria-valuetext", label);
  // The status line tells the download at a calm pace: once a tenth.
  const tenth = Math.floor(pct / 10);
  if (live && tenth > downloadTenthHeard) {
    downloadTenthHeard = tenth;
    announce(label);
  }
}

// The bar as it is before a download has told its first figure.
function resetProgress() {
  $("progress-fill").style.width = "0%";
  setText($("progress-label"), "");
  const bar = document.querySelector("#install-progress .progress-bar");
  bar.removeAttribute("aria-valuenow");
  bar.removeAttribute("aria-valuetext");
  downloadTenthHeard = 0;
}

function handleProgress(event, live) {
  if (event === null || typeof event !== "object") return;
  const data = event.data !== null && typeof event.data === "object" ? event.data : {};
  const type = event.type;

  if (type === "DownloadProgress") {
    const now = performance.now();
    if (now - lastProgressPaint < PROGRESS_PAINT_MS) return;
    lastProgressPaint = now;
    if (state.totalBytes > 0) paintProgress(data.receivedBytes, live);
    return;
  }
  if (type === "Started" && live) {
    installRows.clear();
    rowsHeard.clear();
  }
  if (type === "AssetResolved" || type === "DownloadStarted") {
    const size = present(data.sizeBytes) ? data.sizeBytes : data.totalBytes;
    if (present(size)) state.totalBytes = Number(size);
  }
  if (type === "MsiSpawned") state.msiSpawned = true;
  if (type === "SystemContextError") {
    setText($("systemcontext-error-stage"), stageHeading(data.stage));
    setText($("systemcontext-error-message"), present(data.message) ? data.message : "");
    setText($("systemcontext-error-hint"), present(data.hint) ? data.hint : "");
    show($("install-systemcontext-error"), true);
  }
  if (type === "Error") state.installErrorStep = present(data.step) ? data.step : null;

  installRows.set(type, { type, data });
  renderInstall(live);
}

// What became of the stage each "running" row opened (the row keeps its
// class and text; its mark says it): "done" once the run has gone on to a
// later stage or result, "failed" when the run stopped there (nothing but
// warnings and errors came after it, and an error came or the run failed),
// null while it is the stage in progress.
function stageOutcomes(rowClasses) {
  const failed = state.installError !== null;
  return rowClasses.map((rowClass, index) => {
    if (rowClass !== "running") return null;
    const after = rowClasses.slice(index + 1);
    if (after.includes("ok") || after.includes("running")) return "done";
    if (failed || after.includes("error")) return "failed";
    return after.length > 0 ? "done" : null;
  });
}

// A row's state in words, as its mark shows it.
function rowState(rowClass, outcome) {
  if (rowClass === "ok") return "done";
  if (rowClass === "error") return "failed";
  if (rowClass === "warning") return "warning";
  if (outcome === "done") return "done";
  if (outcome === "failed") return "failed";
  return "in progress";
}

// Tells each row that is new or whose state changed since it was last told
// (`heard`: live events and the run's outcome); otherwise only notes them
// (rows a replay painted are not news). The run's error is not told: Retry
// says it with the failure, and no reader hears it twice.
function announceRows(rows, heard) {
  const types = Array.from(installRows.keys());
  for (const type of rowsHeard.keys()) if (!installRows.has(type)) rowsHeard.delete(type);
  rows.forEach(({ message }, index) => {
    if (rowsHeard.get(types[index]) === message) return;
    rowsHeard.set(types[index], message);
    if (heard && types[index] !== "Error") announce(message);
  });
}

function renderInstall(heard = false) {
  const list = $("install-checklist");
  const classesAndTexts = Array.from(installRows.values(), rowFor);
  const outcomes = stageOutcomes(classesAndTexts.map(([rowClass]) => rowClass));
  const rows = classesAndTexts.map(([rowClass, text], index) => ({
    rowClass,
    text,
    outcome: outcomes[index],
    message: `${text}, ${rowState(rowClass, outcomes[index])}`,
  }));
  const items = rows.map(({ rowClass, text, outcome }) => {
    const item = document.createElement("li");
    item.className = rowClass;
    if (outcome !== null) item.dataset.stage = outcome;
    // The mark is drawn by the style sheet; a screen reader hears the
    // state in words instead.
    const icon = document.createElement("span");
    icon.className = "icon";
    icon.setAttribute("aria-hidden", "true");
    const label = document.createElement("span");
    setText(label, text);
    const said = document.createElement("span");
    said.className = "visually-hidden";
    setText(said, `, ${rowState(rowClass, outcome)}`);
    label.append(said);
    item.append(icon, label);
    return item;
  });
  list.replaceChildren(...items);
  announceRows(rows, heard);

  const failed = state.installError !== null;
  // A failed or cancelled run leaves no bar at the figure it stopped at.
  show($("install-progress"), !failed && installRows.has("DownloadStarted") && !installRows.has("DownloadVerified"));
  const cancel = $("install-cancel");
  setText(cancel, state.msiSpawned ? "Force-kill installer" : "Cancel");

  show($("install-error"), failed);
  show(cancel, !failed);
  if (failed) {
    setText(
      $("install-error-title"),
      state.installErrorStep !== null ? `Install failed at: ${state.installErrorStep}` : "Install failed",
    );
    setText($("install-error-message"), state.installError);
    $("install-retry").disabled = false;
  }
  // Cancel goes when the run fails, Retry when a new run starts.
  keepFocus(failed ? ["install-retry", "install-back-to-welcome"] : ["install-cancel"]);
}

async function runInstall() {
  // The clicked button stays disabled until the install step is on screen.
  installStarting = true;
  $("token-continue").disabled = true;
  $("install-retry").disabled = true;

  installRows.clear();
  state.installError = null;
  state.installErrorStep = null;
  state.installDone = null;
  state.msiSpawned = false;
  state.totalBytes = 0;
  show($("install-systemcontext-error"), false);
  show($("force-kill-confirm"), false);
  // The bar starts empty for the new run.
  resetProgress();

  // The summary is the install section's description: it is in place
  // before the section takes the focus.
  const what = state.role === "tunnel-client" ? "tunnel client" : `daemon (${flavourLabel(roleFlavour(state.role))})`;
  setText($("install-summary"), `Installing the ${what} from ${state.server} as “${state.device}”.`);

  try {
    await gotoStep("install");
  } finally {
    installStarting = false;
  }

  renderInstall();

  // The handler is in place before anything can send on the channel.
  const channel = new Channel();
  channel.onmessage = (event) => handleProgress(event, true);

  try {
    const replayed = await invoke("cmd_install_progress_replay");
    for (const event of Array.isArray(replayed) ? replayed : []) handleProgress(event, false);
  } catch (err) {
    console.warn("[runInstall] progress replay failed:", err);
  }

  let report;
  try {
    report = await invoke("cmd_install", {
      role: state.role,
      server: state.server,
      token: state.token,
      deviceName: state.device,
      advanced: gatherAdvanced(),
      onEvent: channel,
    });
  } catch (err) {
    console.error("[runInstall] cmd_install threw:", err);
    state.installError = String(err);
    renderInstall(true);
    // The focus goes to Retry, whatever had it: Retry is described by the
    // panel's title and message, so a screen reader says the failure with
    // it (a panel that appears is not read out, nor told twice through the
    // alert line).
    $("install-retry").focus();
    // The panel, Retry and "← Back to start" may lie below the window's
    // bottom: a failed run must not look as if it were still going.
    $("install-error").scrollIntoView({ block: "nearest" });
    return;
  }
  console.log("[runInstall] cmd_install returned:", report);
  state.installDone = report;
  // The token is dropped once the enrollment has succeeded.
  state.token = "";
  $("token-input").value = "";
  showTokenPlaceholder();
  // The done step and its Finish button first (which says the done text),
  // then the save.
  state.step = "done";
  render();
  persistState().catch((err) => console.warn("[runInstall] persistState failed:", err));
}

function wireInstall() {
  const confirm = $("force-kill-confirm");
  $("install-cancel").addEventListener("click", async () => {
    // A running package installer can't be stopped by the cancel flag.
    if (state.msiSpawned) {
      show(confirm, true);
      // The question comes first; its Back is the safe answer.
      $("force-kill-back").focus();
      return;
    }
    try {
      await invoke("cmd_cancel_in_progress");
      showSnackbar("Cancellation requested — bailing at the next checkpoint.");
    } catch (err) {
      showSnackbar(`Cancel failed: ${err}`);
    }
  });
  $("force-kill-back").addEventListener("click", () => {
    show(confirm, false);
    keepFocus(["install-cancel"]);
  });
  $("force-kill-confirm-btn").addEventListener("click", async () => {
    show(confirm, false);
    keepFocus(["install-cancel"]);
    try {
      await invoke("cmd_force_kill_msi");
      showSnackbar("msiexec terminated. The install may be partial.");
    } catch (err) {
      showSnackbar(`Force-kill failed: ${err}`);
    }
  });
  $("install-retry").addEventListener("click", () => runInstall());
  $("install-back-to-welcome").addEventListener("click", () => {
    state.installError = null;
    state.installErrorStep = null;
    installRows.clear();
    gotoStep("welcome");
  });
}

// ---- done step -----------------------------------------------------------------

function renderDone() {
  const report = state.installDone !== null && typeof state.installDone === "object" ? state.installDone : {};
  const tunnelRun =
    report.principalKind === "tunnel_client" || (!present(report.principalKind) && state.role === "tunnel-client");

  let lead;
  if (tunnelRun) {
    lead = "The tunnel client is installed, enrolled, and on PATH.";
  } else {
    lead = "The Veltaro daemon is installed and enrolled.";
    if (report.cliIncluded === true) lead += " The veltaro CLI came with it (managed by the daemon's updater).";
    if (report.desktopInstalled === true) lead += " The veltaro-desktop app is installed alongside it.";
  }
  setText($("done-lead"), lead);

  setText($("done-principal-label"), tunnelRun ? "Tunnel client ID" : "Agent ID");
  setText($("done-principal-id"), report.principalId || "(unknown — install report missing)");
  setText($("done-tenant-id"), report.tenantId || "(unknown)");
  setText($("done-role"), roleLabel(present(report.role) ? report.role : state.role));
  setText($("done-tag"), report.tag || "(unknown)");

  const flavour = report.flavour || (tunnelRun ? null : roleFlavour(state.role));
  show($("done-flavour-label"), flavour !== null);
  show($("done-flavour"), flavour !== null);
  setText($("done-flavour"), flavour === null ? "" : flavourLabel(flavour));

  const pair = (labelId, valueId, value) => {
    const shown = typeof value === "string" && value !== "";
    show($(labelId), shown);
    show($(valueId), shown);
    setText($(valueId), shown ? value : "");
  };
  pair("done-binary-label", "done-binary-path", report.binaryPath);
  show($("done-path-note"), report.pathUpdated === true);
  pair("done-config-label", "done-config-path", report.configPath);
  show($("done-systemcontext-note"), flavour === "permachine-system-context");

  console.log("[renderDone] state.installDone:", state.installDone);
  console.log("[renderDone] state.role:", state.role);
}

function wireDone() {
  $("done-finish").addEventListener("click", () => exitWizard());
}

const RENDERERS = {
  welcome: renderWelcome,
  server: renderServer,
  token: renderToken,
  install: renderInstall,
  done: renderDone,
};

init().catch((err) => {
  console.error("init failed:", err);
  showSnackbar(`Init failed: ${err}`, LONG_SNACKBAR_MS);
});
