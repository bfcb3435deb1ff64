/*
 * A WebDriver client over cpp-httplib: the constructor opens a session whose browser is the given
 * binary, and each command builds a path under /session/{id} and goes through request(). request()
 * sends the call, parses the JSON reply and hands back its "value", or throws on a transport
 * error, a body that is not JSON, or any status but 200. close() ends the session at most once;
 * the destructor calls it and swallows its failures.
 */
#include "support/webdriver.hpp"

#include <stdexcept>

namespace veltaro::e2e {

namespace {

// The key under which the WebDriver protocol wraps an element reference, both in find's answers
// and in the id of a frame switch.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

WebDriver::WebDriver(int port, const std::string& binary) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    // Connecting may take 5 s and each reply 60 s; a command or script running longer fails as a
    // read error in request().
    client_->set_connection_timeout(5);
    client_->set_read_timeout(60);
    // The body is
    // {"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":…,"args":[]}}}}, so the
    // browser gets no extra arguments.
    Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
    Json value = request("POST", "/session", capabilities);
    session_ = value.at("sessionId").get<std::string>();
}

WebDriver::~WebDriver() {
    try {
        close();
    } catch (...) {
    }
}

void WebDriver::close() {
    if (session_.empty())
        return;
    // The id is cleared before the DELETE, so a second close(), including the destructor's,
    // returns at once; the DELETE's result is not checked.
    std::string session = session_;
    session_.clear();
    client_->Delete("/session/" + session);
}

Json WebDriver::request(const std::string& method, const std::string& path, const Json& body) {
    // Only GET and POST are told apart; any other method goes out as DELETE. A null body posts
    // "{}", since POST commands take a JSON object.
    auto send = [&]() {
        if (method == "GET")
            return client_->Get(path);
        if (method == "POST")
            return client_->Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
        return client_->Delete(path);
    };
    httplib::Result result = send();
    if (!result)
        throw std::runtime_error("WebDriver " + method + " " + path + ": " +
                                 httplib::to_string(result.error()));
    // Parsing without exceptions turns a body that is not JSON into a discarded value, reported
    // together with the raw body.
    Json reply = Json::parse(result->body, nullptr, false);
    if (reply.is_discarded())
        throw std::runtime_error("WebDriver " + path + ": not JSON: " + result->body);
    // A reply with no "value" member gives null here, because operator[] on the non-const reply
    // adds the key.
    const Json& value = reply["value"];
    // The driver's error code and message are read only when value is an object, giving messages
    // like "WebDriver POST /session/…/element: no such element: …".
    if (result->status != 200) {
        std::string error = value.is_object() ? value.value("error", "") : "";
        std::string message = value.is_object() ? value.value("message", "") : "";
        throw std::runtime_error("WebDriver " + method + " " + path + ": " + error + ": " +
                                 message);
    }
    return value;
}

Json WebDriver::execute(const std::string& script, Json args) {
    return request("POST", "/session/" + session_ + "/execute/sync",
                   Json{{"script", script}, {"args", std::move(args)}});
}

Json WebDriver::execute_async(const std::string& script, Json args) {
    return request("POST", "/session/" + session_ + "/execute/async",
                   Json{{"script", script}, {"args", std::move(args)}});
}

std::string WebDriver::title() {
    return request("GET", "/session/" + session_ + "/title").get<std::string>();
}

std::string WebDriver::url() {
    return request("GET", "/session/" + session_ + "/url").get<std::string>();
}

void WebDriver::navigate(const std::string& url) {
    request("POST", "/session/" + session_ + "/url", Json{{"url", url}});
}

Rect WebDriver::window_rect() {
    Json value = request("GET", "/session/" + session_ + "/window/rect");
    return Rect{value.at("x").get<int>(), value.at("y").get<int>(), value.at("width").get<int>(),
                value.at("height").get<int>()};
}

Rect WebDriver::set_window_rect(int width, int height) {
    Json value = request("POST", "/session/" + session_ + "/window/rect",
                         Json{{"width", width}, {"height", height}});
    return Rect{value.at("x").get<int>(), value.at("y").get<int>(), value.at("width").get<int>(),
                value.at("height").get<int>()};
}

std::string WebDriver::find(const std::string& css) {
    Json value = request("POST", "/session/" + session_ + "/element",
                         Json{{"using", "css selector"}, {"value", css}});
    // The answer holds only the reference; a missing element throws in request() with the driver's
    // error, so an empty string is never returned.
    return value.at(kElementKey).get<std::string>();
}

void WebDriver::click(const std::string& element) {
    request("POST", "/session/" + session_ + "/element/" + element + "/click", Json::object());
}

bool WebDriver::displayed(const std::string& element) {
    return request("GET", "/session/" + session_ + "/element/" + element + "/displayed")
        .get<bool>();
}

void WebDriver::send_keys(const std::string& element, const std::string& keys) {
    request("POST", "/session/" + session_ + "/element/" + element + "/value",
            Json{{"text", keys}});
}

void WebDriver::clear(const std::string& element) {
    request("POST", "/session/" + session_ + "/element/" + element + "/clear", Json::object());
}

void WebDriver::switch_to_frame(const std::string& element) {
    // An empty reference sends {"id":null}, which the protocol takes as the top frame.
    Json id = element.empty() ? Json(nullptr) : Json{{kElementKey, element}};
    request("POST", "/session/" + session_ + "/frame", Json{{"id", id}});
}

std::string WebDriver::text(const std::string& element) {
    return request("GET", "/session/" + session_ + "/element/" + element + "/text")
        .get<std::string>();
}

}  // namespace veltaro::e2e
