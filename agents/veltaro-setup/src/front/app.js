// The wizard's controller. This first version takes the shell's API object
// when it starts, as the wizard will, and announces that the page has
// booted, naming the API parts it found; the steps stay hidden, so the
// window shows the step indicator only.
const api = window.__VELTARO__;
const parts = api ? Object.keys(api) : [];
document.dispatchEvent(new CustomEvent("wizard-booted", { detail: JSON.stringify(parts) }));
