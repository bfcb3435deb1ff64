// The application context: the window, names, version and settings the
// shell is built from, and the thread it is built on.

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "shell/app_context.hpp"
#include "shell/context_thread.hpp"

namespace veltaro::shell {
namespace {

TEST(AppContext, HoldsTheOneWindowAndTheProgramsSettings) {
    AppContext context;
    build_app_context(embedded_page_assets(), context);

    EXPECT_EQ(context.config.product_name, "Veltaro Setup");
    EXPECT_EQ(context.config.identifier, "example.veltaro.setup");
    // The single-instance bus name is the program's identifier with ".SingleInstance" appended, as
    // the two expected strings show.
    EXPECT_EQ(single_instance_bus_name(), "example.veltaro.setup.SingleInstance");
    ASSERT_EQ(context.config.windows.size(), 1u);
    // Windows are looked up by label, and an unknown label such as "other" yields null rather than
    // an error.
    const WindowConfig* main = context.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(context.window("other"), nullptr);
    EXPECT_TRUE(main->create_at_start);
    EXPECT_EQ(main->page, "index.html");
    EXPECT_EQ(main->title, "Veltaro Setup");
    EXPECT_EQ(main->width, 760);
    EXPECT_EQ(main->height, 600);
    EXPECT_TRUE(main->centred);
    EXPECT_FALSE(main->resizable);
    EXPECT_TRUE(main->maximizable && main->minimizable && main->closable);
    EXPECT_TRUE(main->decorations && main->visible && main->focused);
    EXPECT_TRUE(main->file_drop && main->scripts && main->follows_desktop_theme);
    EXPECT_FALSE(main->zoom_hotkeys);

    // Facility settings are pairs of a facility name and its settings as JSON text, and only the
    // shell facility has one.
    ASSERT_EQ(context.config.facility_settings.size(), 1u);
    EXPECT_EQ(context.config.facility_settings[0].first, "shell");
    EXPECT_EQ(context.config.facility_settings[0].second, R"({"open":true})");
    EXPECT_EQ(context.config.page_folder, "src/front");

    EXPECT_EQ(context.package.name, "Veltaro Setup");
    EXPECT_EQ(context.package.version, (Version{0, 4, 48}));
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.package_name, "veltaro-setup");
    EXPECT_EQ(context.package.description,
              "Unified install + onboarding wizard for the Veltaro daemon (Windows MSI flavours) "
              "and the veltaro tunnel CLI (Win/Linux/macOS).");

    // The number of allowed permissions is pinned exactly. Adding or removing one fails here until
    // this count is updated.
    EXPECT_EQ(context.permissions.allowed.size(), 96u);
    // Only non-emptiness of each global API script is checked, not its contents.
    for (auto script : context.global_api_scripts)
        EXPECT_FALSE(script.empty());
}

TEST(Version, ReadsThreeDecimalNumbersAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<Version> version;
    };
    // A lone "0" is accepted but a zero before other digits ("00") is not, as "10.0.1" passing and
    // "00.4.48" failing show. A fourth part, a pre-release or build suffix, an empty part, letters
    // and the empty string are all refused.
    const Case cases[] = {
        {"0.4.48", Version{0, 4, 48}}, {"10.0.1", Version{10, 0, 1}},
        {"0.4", std::nullopt},         {"0.4.48.1", std::nullopt},
        {"0.4.48-rc1", std::nullopt},  {"0.4.48+build", std::nullopt},
        {"00.4.48", std::nullopt},     {"0..48", std::nullopt},
        {"a.b.c", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto version = parse_version(c.text);
        EXPECT_EQ(version.ok(), c.version.has_value()) << c.text;
        if (version && c.version) {
            EXPECT_EQ(*version, *c.version) << c.text;
        }
        // On failure the error text quotes the input in backticks; for example "0.4" gives
        // "invalid version `0.4`".
        if (!version) {
            EXPECT_EQ(version.error().text(), std::string("invalid version `") + c.text + "`");
        }
    }
    // text() writes the three numbers back joined by dots, the inverse of a successful parse.
    EXPECT_EQ((Version{0, 4, 48}).text(), "0.4.48");
}

TEST(ContextThread, RunsTheWorkOnANamedThreadWithTheStackAskedFor) {
    // The work writes into these locals by reference and they are read after run_on_thread
    // returns, so the call must not come back before the thread has finished.
    std::size_t stack = 0;
    // pthread_getname_np needs a buffer of at least 16 bytes including the terminator, and
    // "app-context" (11 characters) fits.
    char name[16] = {};
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto outcome = run_on_thread("app-context", kContextThreadStack, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        other_thread = !pthread_equal(caller, pthread_self());
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ThreadOutcome::Finished);
    // 8 × 1024 × 1024 is 8 388 608 bytes, and the created thread must report exactly that size.
    EXPECT_EQ(kContextThreadStack, 8u * 1024 * 1024);
    EXPECT_EQ(stack, kContextThreadStack);
    EXPECT_STREQ(name, "app-context");
    EXPECT_TRUE(other_thread);
}

TEST(ContextThread, WorkThatThrowsEndsAsAFailure) {
    // The exception must not escape the thread. The result is still a value, holding Failed in
    // place of Finished.
    auto outcome = run_on_thread("app-context", kContextThreadStack,
                                 [] { throw std::runtime_error("out of memory"); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ThreadOutcome::Failed);
}

TEST(ContextThread, AThreadThatCannotBeCreatedSaysSo) {
    // No stack can be this large.
    auto outcome = run_on_thread("app-context", std::size_t(1) << 62, [] {});
    // Failing to create the thread is the error side of the result. Work that throws instead gives
    // a successful result that holds Failed.
    ASSERT_FALSE(outcome);
    // The message starts with a fixed prefix and ends with the system error number in the form
    // "(os error N)".
    EXPECT_EQ(outcome.error().text().rfind("unable to create thread with ", 0), 0u)
        << outcome.error().text();
    EXPECT_NE(outcome.error().text().find("(os error "), std::string::npos);
}

}  // namespace
}  // namespace veltaro::shell
