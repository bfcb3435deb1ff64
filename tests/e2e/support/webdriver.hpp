#pragma once
// A small WebDriver client (the W3C protocol over HTTP on 127.0.0.1) for
// WebKitWebDriver. Failures throw std::runtime_error with the driver's
// error and message.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace veltaro::e2e {

using Json = nlohmann::ordered_json;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class WebDriver {
  public:
    // A session on the driver listening on `port`, whose browser is the
    // program at `binary`, started without arguments.
    WebDriver(int port, const std::string& binary);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Runs `script` (a function body) in the page with `args`; its return
    // value.
    Json execute(const std::string& script, Json args = Json::array());
    // Runs `script` with a callback as its last argument; what it passes to
    // the callback.
    Json execute_async(const std::string& script, Json args = Json::array());

    std::string title();
    std::string url();
    void navigate(const std::string& url);
    Rect window_rect();
    Rect set_window_rect(int width, int height);

    // An element found by CSS selector (its reference), then acted on.
    std::string find(const std::string& css);
    void click(const std::string& element);
    bool displayed(const std::string& element);
    std::string text(const std::string& element);
    // Types `keys` into `element` as key presses (after focusing it).
    void send_keys(const std::string& element, const std::string& keys);
    // Empties a text field, as a user clearing it does.
    void clear(const std::string& element);

    // Runs later commands in the frame `element` (an iframe), or in the top
    // frame again for an empty reference.
    void switch_to_frame(const std::string& element);

    // Ends the session (the driver then stops the browser).
    void close();

  private:
    Json request(const std::string& method, const std::string& path, const Json& body = nullptr);

    std::unique_ptr<httplib::Client> client_;
    std::string session_;
};

}  // namespace veltaro::e2e
