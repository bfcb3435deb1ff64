// The wizard's controller. This first version only announces that the page
// has booted; the steps stay hidden, so the window shows the step indicator.
document.dispatchEvent(new CustomEvent("wizard-booted"));
