// Where a page call goes: the shell's commands, the command table, or a
// refusal, with the exact texts the page gets.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/call_router.hpp"
#include "shell/surface/permissions.hpp"

namespace veltaro::shell {
namespace {

// Records every answer delivered, so a test can check that exactly one answer came back for each
// call.
struct Sink : AnswerSink {
    std::vector<PageAnswer> answers;
    void deliver(PageAnswer answer) override { answers.push_back(std::move(answer)); }
};

// The shell's modules and the permission set of the window "main", as the
// surface's table asks them; carries out the commands it is given and
// answers with "shell".
struct FakeShell : ModuleCommands {
    // claims uses the real module lookup and allows uses the real permission check against the
    // main window's set; carries_out accepts only the names in carried.
    PermissionSet permissions = main_window_permissions();
    std::set<std::string, std::less<>> carried;
    std::vector<std::string> ran;
    bool claims(std::string_view command) const override {
        return shell_module_of(command) != nullptr;
    }
    bool allows(std::string_view command, const Caller& caller) const override {
        return check_shell_command(permissions, command, caller).ok();
    }
    bool carries_out(std::string_view command) const override {
        return carried.find(command) != carried.end();
    }
    // Records the command and resolves with "shell", so the answer shows which side handled the
    // call.
    void run(PageCall call) override {
        ran.push_back(call.command());
        call.resolve(R"("shell")");
    }
};

// A table that takes the names it knows and answers with "table"; it
// records every name it is offered.
struct FakeTable {
    std::set<std::string> known = {"cmd_install", "cmd_default_server_url"};
    std::vector<std::string> offered;
    CommandHandler handler() {
        // The handler captures this, so the FakeTable must outlive any router that holds it. It
        // returns false for an unknown name, which leaves the router to give its not-found answer.
        return [this](PageCall& call) {
            offered.push_back(call.command());
            if (known.count(call.command()) == 0)
                return false;
            call.resolve(R"("table")");
            return true;
        };
    }
};

// Every test call carries an empty JSON object as its arguments and answers into the given sink.
PageCall call_of(const std::string& command, const std::shared_ptr<Sink>& sink) {
    return PageCall(command, invoke_args::Arguments::json(json_reader::parse("{}").value()), sink);
}

TEST(CallRouter, SendsEachCallToItsOneAnswerer) {
    struct Case {
        const char* name;
        const char* command;
        bool own_page;
        PageAnswer answer;
        bool shell_ran;
        bool table_offered;
    };
    // The cases trace the router's order. A name of a shell module is checked against permissions
    // first ("not allowed", which also covers unknown names of that module), then against what the
    // shell carries out ("not available in this shell"), and only then run. Any other name from
    // the own page goes to the table and is "not found" if the table declines. A page off the
    // origin reaches neither side.
    const Case cases[] = {
        {"an allowed shell command", "window.title", true, {true, R"("shell")"}, true, false},
        {"an allowed event command", "event.listen", true, {true, R"("shell")"}, true, false},
        {"a shell command no grant allows",
         "window.close",
         true,
         {false, "Command window.close not allowed"},
         false,
         false},
        {"a command the module doesn't know",
         "window.frobnicate",
         true,
         {false, "Command window.frobnicate not allowed"},
         false,
         false},
        {"an allowed shell command this shell doesn't carry out",
         "window.toggle_maximize",
         true,
         {false, "Command window.toggle_maximize not available in this shell"},
         false,
         false},
        {"an allowed facility command of a facility not registered",
         "dialog.message",
         true,
         {false, "Command dialog.message not available in this shell"},
         false,
         false},
        {"the table's own command", "cmd_install", true, {true, R"("table")"}, false, true},
        {"a name no one handles",
         "cmd_frobnicate",
         true,
         {false, "Command cmd_frobnicate not found"},
         false,
         true},
        {"a name like a shell command of no module",
         "windows.title",
         true,
         {false, "Command windows.title not found"},
         false,
         true},
        {"the table's command from a page off the origin",
         "cmd_install",
         false,
         {false, "Command cmd_install not allowed"},
         false,
         false},
        {"a shell command from a page off the origin",
         "window.title",
         false,
         {false, "Command window.title not allowed"},
         false,
         false},
    };
    for (const auto& c : cases) {
        FakeShell shell;
        // Only window.title and event.listen are carried out, so window.toggle_maximize passes the
        // permission check but is reported as not available.
        shell.carried = {"window.title", "event.listen"};
        FakeTable table;
        CallRouter router(shell, table.handler());
        auto sink = std::make_shared<Sink>();
        router.route(call_of(c.command, sink), Caller{c.own_page, "main", "main"});
        ASSERT_EQ(sink->answers.size(), 1u) << c.name;
        EXPECT_EQ(sink->answers[0], c.answer) << c.name;
        // ran and offered must each hold the command once or not at all, which shows that a call
        // reaches at most one answerer.
        EXPECT_EQ(shell.ran,
                  c.shell_ran ? std::vector<std::string>{c.command} : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(table.offered, c.table_offered ? std::vector<std::string>{c.command}
                                                 : std::vector<std::string>{})
            << c.name;
    }
}

TEST(CallRouter, WithoutATableEveryOwnCommandIsNotFound) {
    FakeShell shell;
    // An empty handler acts as a table that knows no name: own commands are answered "not found".
    CallRouter router(shell, {});
    auto sink = std::make_shared<Sink>();
    router.route(call_of("cmd_install", sink), Caller{true, "main", "main"});
    ASSERT_EQ(sink->answers.size(), 1u);
    EXPECT_EQ(sink->answers[0], (PageAnswer{false, "Command cmd_install not found"}));
}

TEST(CallRouter, ATableThatAnswersLaterIsLeftToAnswer) {
    FakeShell shell;
    std::vector<PageCall> held;
    // A handler that moves the PageCall out and returns true takes over the answer; the router
    // adds nothing, and the held call's later resolve still reaches the original sink.
    CallRouter router(shell, [&held](PageCall& call) {
        held.push_back(std::move(call));
        return true;
    });
    auto sink = std::make_shared<Sink>();
    router.route(call_of("cmd_install", sink), Caller{true, "main", "main"});
    EXPECT_TRUE(sink->answers.empty()) << "taken over: the router adds no answer";
    ASSERT_EQ(held.size(), 1u);
    held[0].resolve("null");
    ASSERT_EQ(sink->answers.size(), 1u);
    EXPECT_EQ(sink->answers[0], (PageAnswer{true, "null"}));
}

TEST(CallRouting, OwnCommandsGoUncheckedToTheTableFromOwnPagesOnly) {
    struct Case {
        const char* command;
        bool own_page;
        Route route;
    };
    // route_call decides from the name and origin alone. A shell module's name gives ModuleCommand
    // from any origin, and the permission check refuses off-origin callers later. Any other name,
    // including "windows.title", "window" and the empty name, gives OwnCommand from the own page
    // and Refused otherwise.
    const Case cases[] = {
        {"cmd_install", true, Route::OwnCommand},
        {"cmd_install", false, Route::Refused},
        {"Command_unknown", true, Route::OwnCommand},
        {"window.title", true, Route::ModuleCommand},
        {"window.title", false, Route::ModuleCommand},  // then refused by the check
        {"shell.open", true, Route::ModuleCommand},
        {"windows.title", true, Route::OwnCommand},  // not one of the shell's modules
        {"window", true, Route::OwnCommand},
        {"", true, Route::OwnCommand},
    };
    const FakeShell shell;
    for (const auto& c : cases) {
        Caller caller{c.own_page, "main", "main"};
        EXPECT_EQ(route_call(shell, c.command, caller), c.route) << c.command << " " << c.own_page;
    }
    // The permission check rejects window.title from a page off the origin, which is the later
    // refusal the ModuleCommand route relies on.
    EXPECT_FALSE(shell.allows("window.title", {false, "main", "main"}));
}

}  // namespace
}  // namespace veltaro::shell
