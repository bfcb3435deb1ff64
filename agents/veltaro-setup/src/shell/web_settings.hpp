#pragma once
// The web view's settings for the wizard's page: what the page uses is on,
// nothing else. A module of its own, needing WebKit alone, so the start-up
// benchmark's bare web view can be built with exactly these settings.

typedef struct _WebKitSettings WebKitSettings;

namespace veltaro::shell {

// A new settings object (the caller owns it): script on when `javascript_enabled`;
// no media, audio, WebGL, WebRTC, storage, page cache, developer tools or
// windows opened by script; GL compositing off.
WebKitSettings* page_settings(bool javascript_enabled);

}  // namespace veltaro::shell
