/*
 * Reads a running program's accessibility tree and its events over AT-SPI's D-Bus protocol, for
 * end-to-end tests. AccessibilityBus starts the accessibility bus launcher on a given session bus
 * and keeps the address the launcher reports. ScreenReader connects to that address, subscribes to
 * object events on a main loop run by a thread of its own, and then registers the event kinds with
 * the registry. One Bus, used only on that thread, turns each event into a JSON record. A second
 * Bus on the same connection serves the test's queries: element, tree, focused and desktop.
 * Recorded events are shared under a mutex and handed out as copies.
 */
#include "support/accessibility.hpp"

#include <atspi/atspi-constants.h>
#include <atspi/atspi-enum-types.h>
#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/session_bus.hpp"
#include "support/wizard.hpp"

namespace veltaro::e2e {

namespace {

// An accessible on the bus: the connection that serves it and its path.
struct Object {
    // The name of the connection that serves the object, unique or well-known.
    std::string bus;
    std::string path;
    bool operator==(const Object&) const = default;
};

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// The path AT-SPI uses for "no object". References to it are dropped rather than turned into
// Objects.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
// Each call waits at most 10000 ms, so a program that does not answer fails a read instead of
// hanging the test.
constexpr int kCallTimeoutMs = 10000;

// The ways the tree is read: the protocol's own calls on the bus, each
// answered by the program (nothing is cached here, so every read is what
// the program holds now). An object that went away meanwhile answers an
// error, which reads as an empty value.
class Bus {
  public:
    explicit Bus(GDBusConnection* connection) : connection_(connection) {}

    // Returns the reply, which the caller owns and must unref, or null on any error. The error is
    // discarded (printed only when A11Y_DEBUG is set), which is how a vanished object reads as
    // empty. A floating args variant is consumed by the call. A null reply_type leaves the reply's
    // type unchecked.
    GVariant* call(const Object& object, const char* interface, const char* method, GVariant* args,
                   const char* reply_type) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, object.bus.c_str(), object.path.c_str(), interface, method, args,
            reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, &error);
        if (error != nullptr && getenv("A11Y_DEBUG"))
            fprintf(stderr, "call %s %s: %s\n", interface, method, error->message);
        g_clear_error(&error);
        return reply;
    }

    // A property of `interface`, or null.
    GVariant* property(const Object& object, const char* interface, const char* name) const {
        // Goes through the standard Properties interface. Its reply wraps the value in one more
        // variant, which is unwrapped and returned to the caller to own.
        GVariant* reply = call(object, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface, name), "(v)");
        if (reply == nullptr)
            return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    std::string string_property(const Object& object, const char* interface,
                                const char* name) const {
        GVariant* value = property(object, interface, name);
        std::string out;
        // A value that is not a string, or a failed read, gives "".
        if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            out = g_variant_get_string(value, nullptr);
        if (value != nullptr)
            g_variant_unref(value);
        return out;
    }

    // AT-SPI's name of the role ("push button"): the role's number named as
    // the protocol's enumeration names it.
    std::string role(const Object& object) const {
        const auto number = role_number(object);
        if (!number)
            return "";
        std::string out = enum_nick(atspi_role_get_type(), *number);
        // Nicks use hyphens, so "push-button" becomes "push button".
        std::replace(out.begin(), out.end(), '-', ' ');
        return out;
    }

    std::optional<AtspiRole> role_number(const Object& object) const {
        GVariant* reply = call(object, kAccessible, "GetRole", nullptr, "(u)");
        if (reply == nullptr)
            return std::nullopt;
        guint32 role = 0;
        g_variant_get(reply, "(u)", &role);
        g_variant_unref(reply);
        // The number is cast without a check. A role with no name later shows as its digits
        // through enum_nick.
        return static_cast<AtspiRole>(role);
    }

    Json attributes(const Object& object) const {
        Json out = Json::object();
        GVariant* reply = call(object, kAccessible, "GetAttributes", nullptr, "(a{ss})");
        if (reply == nullptr)
            return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a{ss})", &iter);
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        // Keys and values are borrowed ("&s") and valid only while reply is held; the Json copies
        // them before reply is freed. If a key repeated, the later value would win.
        while (g_variant_iter_next(iter, "{&s&s}", &key, &value))
            out[key] = value;
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }

    // Empty when the element has no id attribute or the read fails.
    std::string id(const Object& object) const { return attributes(object).value("id", ""); }

    bool has_state(const Object& object, AtspiStateType state) const {
        const Json names = states(object);
        // Compared by nick, because states() returns names, not numbers.
        return std::find(names.begin(), names.end(), state_name(state)) != names.end();
    }

    Json states(const Object& object) const {
        Json out = Json::array();
        GVariant* reply = call(object, kAccessible, "GetState", nullptr, "(au)");
        if (reply == nullptr)
            return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(au)", &iter);
        guint32 word = 0;
        // The state set is a bit array sent as 32-bit words. Bit b of word i is state i*32+b, so
        // bit 3 of the second word (index 1) is state 35.
        for (guint index = 0; g_variant_iter_next(iter, "u", &word); ++index) {
            for (guint bit = 0; bit < 32; ++bit) {
                if ((word & (1u << bit)) != 0)
                    out.push_back(state_name(static_cast<AtspiStateType>(index * 32 + bit)));
            }
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }

    static std::string state_name(AtspiStateType state) {
        return enum_nick(atspi_state_type_get_type(), state);
    }

    // The nick the enumeration `type` gives `number` ("push-button"), or the
    // number itself.
    static std::string enum_nick(GType type, int number) {
        auto* values = static_cast<GEnumClass*>(g_type_class_ref(type));
        GEnumValue* value = g_enum_get_value(values, number);
        std::string out = value != nullptr ? value->value_nick : std::to_string(number);
        g_type_class_unref(values);
        return out;
    }

    // The ids of the targets of the relations of `type`.
    Json related(const Object& object, AtspiRelationType type) const {
        Json out = Json::array();
        GVariant* reply = call(object, kAccessible, "GetRelationSet", nullptr, "(a(ua(so)))");
        if (reply == nullptr)
            return out;
        GVariantIter* relations = nullptr;
        g_variant_get(reply, "(a(ua(so)))", &relations);
        guint32 kind = 0;
        GVariantIter* targets = nullptr;
        // Each relation carries its kind and its targets. Targets of other kinds are still
        // iterated, so every targets iterator is freed.
        while (g_variant_iter_next(relations, "(ua(so))", &kind, &targets)) {
            const gchar* bus = nullptr;
            const gchar* path = nullptr;
            while (g_variant_iter_next(targets, "(&s&o)", &bus, &path)) {
                if (kind == static_cast<guint32>(type))
                    out.push_back(id(Object{bus, path}));
            }
            g_variant_iter_free(targets);
        }
        g_variant_iter_free(relations);
        g_variant_unref(reply);
        return out;
    }

    std::vector<std::string> interfaces(const Object& object) const {
        std::vector<std::string> out;
        GVariant* reply = call(object, kAccessible, "GetInterfaces", nullptr, "(as)");
        if (reply == nullptr)
            return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name))
            out.emplace_back(name);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }

    std::optional<std::string> text(const Object& object) const {
        // The length is read first because GetText needs an end offset. Without the Text interface
        // there is no count, and so no text.
        GVariant* count = property(object, "org.a11y.atspi.Text", "CharacterCount");
        if (count == nullptr)
            return std::nullopt;
        const gint length = g_variant_get_int32(count);
        g_variant_unref(count);
        GVariant* reply =
            call(object, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, length), "(s)");
        if (reply == nullptr)
            return std::nullopt;
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        std::string out = text;
        g_variant_unref(reply);
        return out;
    }

    std::optional<double> value(const Object& object) const {
        GVariant* value = property(object, "org.a11y.atspi.Value", "CurrentValue");
        if (value == nullptr)
            return std::nullopt;
        const double out = g_variant_get_double(value);
        g_variant_unref(value);
        return out;
    }

    std::optional<Object> parent(const Object& object) const {
        GVariant* value = property(object, kAccessible, "Parent");
        if (value == nullptr)
            return std::nullopt;
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        g_variant_get(value, "(&s&o)", &bus, &path);
        std::optional<Object> out;
        // A parent at the null path reads as none, which ends upward walks such as step_of.
        if (std::string(path) != kNullPath)
            out = Object{bus, path};
        g_variant_unref(value);
        return out;
    }

    std::vector<Object> children(const Object& object) const {
        std::vector<Object> out;
        GVariant* reply = call(object, kAccessible, "GetChildren", nullptr, "(a(so))");
        if (reply == nullptr)
            return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(so))", &iter);
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
            if (std::string(path) != kNullPath)
                out.push_back(Object{bus, path});
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        // A socket (the web view) names its one child, the page's root in
        // the web process, only when asked for it by index.
        if (out.empty()) {
            GVariant* count = property(object, kAccessible, "ChildCount");
            const gint children = count != nullptr ? g_variant_get_int32(count) : 0;
            if (count != nullptr)
                g_variant_unref(count);
            // Each index is asked for on its own. A failing index is skipped, so the list can be
            // shorter than ChildCount.
            for (gint i = 0; i < children; ++i) {
                GVariant* child =
                    call(object, kAccessible, "GetChildAtIndex", g_variant_new("(i)", i), "((so))");
                if (child == nullptr)
                    continue;
                g_variant_get(child, "((&s&o))", &bus, &path);
                if (std::string(path) != kNullPath)
                    out.push_back(Object{bus, path});
                g_variant_unref(child);
            }
        }
        return out;
    }

    // One accessible's full record. An object that went away reads with empty fields instead of
    // failing.
    Json read(const Object& object) const {
        Json attrs = attributes(object);
        Json out = {{"role", role(object)},
                    {"name", string_property(object, kAccessible, "Name")},
                    {"description", string_property(object, kAccessible, "Description")},
                    {"id", attrs.value("id", "")},
                    {"states", states(object)},
                    {"attributes", attrs}};
        const auto names = interfaces(object);
        auto has = [&](const char* name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        // Text and value are read only when the object lists the matching interface. Otherwise the
        // record has no text or value key at all.
        if (has("org.a11y.atspi.Text")) {
            if (auto text_value = text(object))
                out["text"] = *text_value;
        }
        if (has("org.a11y.atspi.Value")) {
            if (auto current = value(object))
                out["value"] = *current;
        }
        out["labelledBy"] = related(object, ATSPI_RELATION_LABELLED_BY);
        out["describedBy"] = related(object, ATSPI_RELATION_DESCRIBED_BY);
        return out;
    }

    // The first object under `object` (itself included, depth first) for
    // which `match` holds.
    std::optional<Object> find(const Object& object,
                               const std::function<bool(const Object&)>& match,
                               int depth = 0) const {
        // Past depth 64 the search gives up, which bounds the recursion to 65 levels.
        if (depth > 64)
            return std::nullopt;
        // The match runs before children are fetched, so a matching node costs no GetChildren
        // call.
        if (match(object))
            return object;
        for (const auto& child : children(object)) {
            if (auto found = find(child, match, depth + 1))
                return found;
        }
        return std::nullopt;
    }

    // Roles and names only, `levels` deep.
    Json outline(const Object& object, int levels) const {
        Json out = {{"role", role(object)},
                    {"name", string_property(object, kAccessible, "Name")},
                    {"bus", object.bus},
                    {"path", object.path}};
        // With levels 0 the node has no children key. For example, outline(root, 1) lists the
        // root's children, and none of them has a children key of its own.
        if (levels > 0) {
            out["children"] = Json::array();
            for (const auto& child : children(object))
                out["children"].push_back(outline(child, levels - 1));
        }
        return out;
    }

    Json read_tree(const Object& object, int depth = 0) const {
        Json out = read(object);
        out["children"] = Json::array();
        // Past depth 64 a node keeps an empty children list, so the output stays bounded.
        if (depth > 64)
            return out;
        for (const auto& child : children(object))
            out["children"].push_back(read_tree(child, depth + 1));
        return out;
    }

    // The id of the step section ("step-welcome" …) that `object` lies in,
    // or "".
    std::string step_of(const Object& object) const {
        static const std::vector<std::string> sections = {
            "step-welcome", "step-server", "step-token", "step-install", "step-done"};
        std::optional<Object> current = object;
        // Walks up from the object itself, at most 64 levels, and returns the first id that names
        // a step section.
        for (int depth = 0; current && depth < 64; ++depth) {
            const std::string element = id(*current);
            if (std::find(sections.begin(), sections.end(), element) != sections.end())
                return element;
            // The web document is the top of the page, so the walk stops there instead of climbing
            // into the window's own accessibles.
            if (role_number(*current) == ATSPI_ROLE_DOCUMENT_WEB)
                break;
            current = parent(*current);
        }
        return "";
    }

    // An element's id and whether it lies in a live region ("polite",
    // "assertive"; "" for none), read once per accessible: events come in
    // bursts (each change of the checklist tells of every row it removed
    // and added), and neither changes while an element lives.
    std::pair<std::string, std::string> id_and_live(const Object& object) {
        // The key is the bus and the path run together.
        const std::string key = object.bus + object.path;
        auto found = known_.find(key);
        // A failed read is cached too, as empty strings, and it stays for that accessible as long
        // as this Bus lives.
        if (found == known_.end()) {
            Json attrs = attributes(object);
            found = known_
                        .emplace(key, std::make_pair(attrs.value("id", ""),
                                                     attrs.value("container-live", "")))
                        .first;
        }
        return found->second;
    }

    // What an event is about, read when the event is taken in.
    Json glance(const Object& object, bool with_step) const {
        Json attrs = attributes(object);
        Json out = {{"role", role(object)},
                    {"name", string_property(object, kAccessible, "Name")},
                    {"id", attrs.value("id", "")},
                    {"live", attrs.value("container-live", "")}};
        // Text is tried on every object without checking its interfaces; an object without Text
        // just gets no text key.
        if (auto text_value = text(object))
            out["text"] = *text_value;
        // The step is read only on request, because the upward walk makes several calls at each
        // level.
        if (with_step)
            out["step"] = step_of(object);
        out["path"] = object.path;
        return out;
    }

  private:
    GDBusConnection* connection_;
    // Maps bus plus path to the pair id and container-live. Only id_and_live writes it, and the
    // only caller of that is on_signal, which runs on the reader's thread, so it takes no lock.
    std::map<std::string, std::pair<std::string, std::string>> known_;
};

// "ChildrenChanged" → "children-changed", as AT-SPI names its events.
std::string event_name(const std::string& member) {
    // For "StateChanged", the leading 'S' gets no hyphen and 'C' does, giving "state-changed". All
    // characters other than capital letters are copied unchanged.
    std::string out;
    for (char c : member) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty())
                out += '-';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// The events a screen reader listens to for a web page's focus and its live
// regions (what they gain is told by the elements added to them) and
// announcements. The program sends only the kinds some listener asked for.
const char* const kEventTypes[] = {
    "object:state-changed:focused",
    "object:children-changed:add",
    "object:children-changed:remove",
    "object:announcement",
};

}  // namespace

AccessibilityBus::AccessibilityBus(SessionBus& bus, const std::string& display,
                                   const std::filesystem::path& runtime) {
    ChildOptions options;
    options.argv = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"};
    options.env = {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                   "DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime.string(),
                   // No desktop settings daemon here: the launcher's settings
                   // stay in its memory.
                   "GSETTINGS_BACKEND=memory"};
    // The launcher's standard error goes to a file, so a failed start can report what it said.
    options.err = runtime / "at-spi-bus-launcher.err";
    launcher_ = Child(options);
    // The launcher is ready once it owns org.a11y.Bus on the session bus. After 60 seconds without
    // that, construction fails with the launcher's error output.
    if (!bus.wait_for_owner("org.a11y.Bus", std::chrono::seconds(60)))
        throw std::runtime_error("at-spi-bus-launcher did not start: " + slurp(*options.err));
    g_autoptr(GError) error = nullptr;
    // g_autoptr frees reply and error when the constructor leaves, including when it throws.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus.connection(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (reply == nullptr)
        throw std::runtime_error(std::string("the accessibility bus has no address: ") +
                                 error->message);
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    // address points into reply, so it is copied before reply is freed.
    address_ = address;
    if (address_.empty())
        throw std::runtime_error("the accessibility bus has an empty address");
}

// Kept behind a raw pointer. The destructor deletes it, and so does the constructor when
// connecting fails.
struct ScreenReader::State {
    GDBusConnection* connection = nullptr;
    // The events are taken in on a thread of the reader's own, as they come,
    // so that what they are about is read while it is still there.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    guint subscription = 0;
    std::unique_ptr<Bus> bus;    // the events' reads (the reader's thread)
    std::unique_ptr<Bus> pages;  // the test's reads (the test's thread)
    std::mutex mutex;
    std::vector<Json> events;  // under `mutex`
    // The last web document found. page() checks that it still answers as one before reusing it.
    std::optional<Object> document;

    static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                          const gchar* member, GVariant* parameters, gpointer data) {
        // data is the State given at subscription. The destructor unsubscribes and joins the
        // thread before deleting it, so it is still alive here.
        auto* self = static_cast<State*>(data);
        // Kind, detail1, detail2, the event's value; then, from some
        // senders, the properties that came with it (or the old form's
        // application reference).
        const std::string signature = g_variant_get_type_string(parameters);
        // The body must begin with a string, two ints and a variant; anything else is ignored. The
        // prefix test accepts both longer forms.
        if (signature.rfind("(siiv", 0) != 0)
            return;
        const gchar* kind = nullptr;
        g_variant_get_child(parameters, 0, "&s", &kind);
        gint detail1 = 0;
        gint detail2 = 0;
        g_variant_get_child(parameters, 1, "i", &detail1);
        g_variant_get_child(parameters, 2, "i", &detail2);
        GVariant* any = nullptr;
        g_variant_get_child(parameters, 3, "v", &any);
        // Member "StateChanged" with kind "focused" gives "object:state-changed:focused", one of
        // kEventTypes. An empty kind adds nothing.
        std::string type = "object:" + event_name(member);
        if (kind != nullptr && *kind != '\0')
            type += std::string(":") + kind;
        const Object source{sender, path};
        Json record = {{"type", type}, {"detail1", detail1}, {"detail2", detail2}};
        // Focus events are read whole, with the step they happen in; of the
        // rest, only what a live region gains is read further.
        const auto [id, live] = self->bus->id_and_live(source);
        if (type == "object:state-changed:focused")
            record["source"] = self->bus->glance(source, true);
        else
            record["source"] = {{"id", id}, {"live", live}};
        if (g_variant_is_of_type(any, G_VARIANT_TYPE("(so)"))) {
            const gchar* bus = nullptr;
            const gchar* child = nullptr;
            g_variant_get(any, "(&s&o)", &bus, &child);
            // A child reference at the null path, or an addition outside any live region, is
            // recorded without its child.
            if (std::string(child) != kNullPath && !live.empty() &&
                type == "object:children-changed:add")
                record["child"] = self->bus->glance(Object{bus, child}, false);
        } else if (g_variant_is_of_type(any, G_VARIANT_TYPE_STRING)) {
            // A string value is kept as the event's text.
            record["text"] = g_variant_get_string(any, nullptr);
        }
        g_variant_unref(any);
        // The lock is taken only to append, after all bus reads, so a test thread polling events()
        // never waits on those reads.
        const std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back(std::move(record));
    }

    // The wizard page's document, found once and kept while it lives.
    std::optional<Object> page() {
        // The cached document is reused only while it still has the web document role. Otherwise
        // the whole desktop is searched again.
        if (document && pages->role_number(*document) == ATSPI_ROLE_DOCUMENT_WEB)
            return document;
        // The registry's root accessible is the desktop, and applications are its children.
        const Object desktop{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
        document = pages->find(desktop, [&](const Object& object) {
            return pages->role_number(object) == ATSPI_ROLE_DOCUMENT_WEB;
        });
        return document;
    }

    std::optional<Object> element(const std::string& id) {
        auto root = page();
        if (!root)
            return std::nullopt;
        // The search is depth first, so when ids repeat the first element in that order wins.
        return pages->find(*root, [&](const Object& object) { return pages->id(object) == id; });
    }
};

ScreenReader::ScreenReader(const std::string& address) : state_(new State) {
    g_autoptr(GError) error = nullptr;
    state_->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // The connection is made before anything else is set up, so deleting state_ here frees an
    // otherwise empty State.
    if (state_->connection == nullptr) {
        delete state_;
        throw std::runtime_error(std::string("connecting to the accessibility bus: ") +
                                 error->message);
    }
    state_->bus = std::make_unique<Bus>(state_->connection);
    state_->pages = std::make_unique<Bus>(state_->connection);
    // Signals are handed to the context that is the thread's default when
    // they are subscribed to: the reader's own, run by its thread.
    state_->context = g_main_context_new();
    // The loop is only created here; the thread below runs it.
    state_->loop = g_main_loop_new(state_->context, FALSE);
    // The subscription is made while the reader's context is this thread's default, so on_signal
    // runs on the reader's thread, not the test's.
    g_main_context_push_thread_default(state_->context);
    state_->subscription = g_dbus_connection_signal_subscribe(
        state_->connection, nullptr, "org.a11y.atspi.Event.Object", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, state_, nullptr);
    g_main_context_pop_thread_default(state_->context);
    // The thread captures the loop and the context, not state_. It runs until the destructor quits
    // the loop.
    state_->thread = std::thread([loop = state_->loop, context = state_->context] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    // As an assistive technology does, the reader tells the registry which
    // events it listens to; the program sends only those.
    for (const char* type : kEventTypes) {
        g_autoptr(GError) failure = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            state_->connection, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
            "org.a11y.atspi.Registry", "RegisterEvent",
            g_variant_new("(s@ass)", type, g_variant_new_strv(nullptr, 0), ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
        if (reply == nullptr)
            throw std::runtime_error(std::string("registering ") + type + ": " + failure->message);
    }
}

ScreenReader::~ScreenReader() {
    // Unsubscribing, then quitting and joining the thread, means no handler is still running when
    // the connection and the State are freed.
    g_dbus_connection_signal_unsubscribe(state_->connection, state_->subscription);
    g_main_loop_quit(state_->loop);
    state_->thread.join();
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
    delete state_;
}

Json ScreenReader::element(const std::string& id) {
    auto object = state_->element(id);
    // A missing page or element gives JSON null.
    return object ? state_->pages->read(*object) : Json(nullptr);
}

Json ScreenReader::tree(const std::string& id) {
    auto object = state_->element(id);
    return object ? state_->pages->read_tree(*object) : Json(nullptr);
}

Json ScreenReader::focused() {
    auto root = state_->page();
    if (!root)
        return nullptr;
    // The deepest focused accessible: the document says it has the focus
    // too while one of its elements has it.
    std::optional<Object> object;
    // Every node is visited instead of stopping at the first match. That keeps the last focused
    // node in depth-first order, which is the one below the focused document.
    std::function<void(const Object&, int)> descend = [&](const Object& node, int depth) {
        if (depth > 64)
            return;
        if (state_->pages->has_state(node, ATSPI_STATE_FOCUSED))
            object = node;
        for (const auto& child : state_->pages->children(node))
            descend(child, depth + 1);
    };
    descend(*root, 0);
    if (!object)
        return nullptr;
    Json out = state_->pages->read(*object);
    out["step"] = state_->pages->step_of(*object);
    return out;
}

Json ScreenReader::desktop(int levels) {
    // Starts at the registry's root rather than the page, so it also answers when no web document
    // exists.
    return state_->pages->outline(
        Object{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, levels);
}

std::vector<Json> ScreenReader::events() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Returns a copy, so the caller can iterate without holding the lock while new events arrive.
    return state_->events;
}

void ScreenReader::clear_events() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->events.clear();
}

Json ScreenReader::wait_for_event(const std::function<bool(const Json&)>& match,
                                  std::chrono::milliseconds timeout) {
    Json found = nullptr;
    // Each try rescans every recorded event, so an event recorded before this call also matches;
    // call clear_events first to wait only for a new one. If nothing matches before timeout, found
    // stays null, and null is what the caller gets.
    eventually(
        [&] {
            for (const auto& event : events()) {
                if (match(event)) {
                    found = event;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

}  // namespace veltaro::e2e
