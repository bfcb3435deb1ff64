#include "run_folder.hpp"

#include "entry_swap.hpp"
#include "veltaro/base/hex.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/tree_removal.hpp"
#include "veltaro/base/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

namespace veltaro::run_folder {

namespace fs = std::filesystem;
using entry_swap::Place;

namespace {

constexpr std::string_view kLogTarget = "veltaro::run_folder";
constexpr const char* kJournal = "journal";
constexpr const char* kNew = "new";
constexpr const char* kAside = "aside";
constexpr std::string_view kHeader = "veltaro-setup run 1\n";
// A journal holds a handful of lines; anything longer is not one of ours.
constexpr std::size_t kMaxJournalBytes = 1 << 20;

std::atomic<Seam> g_seam{nullptr};
std::atomic<std::size_t> g_moves{0};
std::atomic<std::size_t> g_keeps{0};

Error system_error(int err) {
    return Error(os_error_text(err));
}

// The move's number.
std::size_t before_move() {
    const std::size_t number = g_moves.fetch_add(1) + 1;
    if (const Seam seam = g_seam.load())
        seam(Moment::BeforeMove, number);
    return number;
}

void after_move(std::size_t number) {
    if (const Seam seam = g_seam.load())
        seam(Moment::AfterMove, number);
}

void before_keep() {
    const std::size_t number = g_keeps.fetch_add(1) + 1;
    if (const Seam seam = g_seam.load())
        seam(Moment::BeforeKeep, number);
}

// The bytes of `hex` as the journal writes them (hex::encode): two
// lower-case digits each, and at least one byte.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
    if (hex.empty())
        return std::nullopt;
    return hex::decode(hex);
}

// A number as the journal writes it: decimal digits, no sign, no leading
// zero.
template <typename T>
std::optional<T> number_of(std::string_view text) {
    if (text.size() > 1 && text.front() == '0')
        return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A name a run gives an entry of the folder it changes: one plain path
// component (not empty, not "." or "..", without "/" or NUL), and never a
// run folder's own (an archive entry whose first name begins with the
// prefix is refused, and the link's names don't).
std::optional<std::string> entry_name_of(std::string_view hex) {
    auto name = bytes_of_hex(hex);
    if (!name || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        name->starts_with(kPrefix))
        return std::nullopt;
    return name;
}

// The kind of entry a put placed, as it writes it: one file type.
std::optional<mode_t> kind_of(std::string_view text) {
    const auto kind = number_of<mode_t>(text);
    if (!kind || *kind == 0 || (*kind & S_IFMT) != *kind)
        return std::nullopt;
    return kind;
}

// The fields of one journal line, split at single spaces.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    for (;;) {
        const std::size_t space = line.find(' ', at);
        fields.push_back(line.substr(at, space - at));
        if (space == std::string_view::npos)
            return fields;
        at = space + 1;
    }
}

// Flushes the folder `dir` (a descriptor of any kind; at `path`) to the
// disk. Fails with "flushing {path}" over the system's reason.
Result<void> sync_dir(int dir, const fs::path& path) {
    const file_io::UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        return system_error(errno).context("flushing {}", utf8::display(path));
    return {};
}

// The same where nothing can fail any more: a failure is logged at WARN.
void sync_dir_or_warn(int dir, const fs::path& path) {
    if (auto synced = sync_dir(dir, path); !synced) {
        log::warn(kLogTarget, "a folder could not be flushed to the disk",
                  {{"path", utf8::display(path)}, {"error", synced.error().chain().back()}});
    }
}

Result<file_io::UniqueFd> open_sub(int dir, const char* name) {
    file_io::UniqueFd fd(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return system_error(errno);
    return fd;
}

void warn_failed(const fs::path& path, const Error& error) {
    log::warn(kLogTarget, "a rollback step failed",
              {{"path", utf8::display(path)}, {"error", error.chain_text()}});
}

// What a put placed, as far as it can be told from another entry that took
// its place later: its device and inode (which a new entry may reuse once
// it is gone), its kind and, for a link, its text.
struct Placed {
    FileId id;
    mode_t kind = 0;
    std::string link_text;
};

// One recorded move.
struct Move {
    enum class Kind { Put, Retire } kind = Kind::Put;
    std::string name;
    Placed placed;  // what a put placed
};

std::optional<std::string> link_text_at(int dir, const std::string& name) {
    std::string text(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// True when the entry `st` at `name` in `dir` is what `placed` describes.
bool is_placed(int dir, const std::string& name, const struct stat& st, const Placed& placed) {
    if (!entry_swap::is_entry(st, placed.id.device, placed.id.inode) ||
        (st.st_mode & S_IFMT) != placed.kind)
        return false;
    return !S_ISLNK(st.st_mode) || link_text_at(dir, name) == placed.link_text;
}

// What a journal says.
struct Journal {
    std::vector<Move> moves;
    bool kept = false;
};

// The places of one run folder's moves.
struct Places {
    int parent;
    const fs::path& parent_path;
    int new_fd;
    int aside_fd;
};

// Takes `move` back. `made`: the move is known to have been made (the run
// itself takes it back), so an entry found in its place that it didn't put
// there is worth a word; a recovery can't tell a move never made.
void take_back_move(const Places& at, const Move& move, bool made) {
    const Place here{at.parent, move.name};
    const Place in_new{at.new_fd, move.name};
    const Place in_aside{at.aside_fd, move.name};
    const fs::path path = at.parent_path / move.name;
    const auto step = [&](Result<void> done) {
        if (!done)
            warn_failed(path, done.error());
        return done.ok();
    };
    const auto current = entry_swap::entry_at(here);
    if (move.kind == Move::Kind::Put && current &&
        is_placed(at.parent, move.name, *current, move.placed)) {
        if (entry_swap::entry_at(in_new)) {  // exchanged: the old entry waits in "new"
            step(entry_swap::exchange(in_new, here));
        } else if (entry_swap::entry_at(in_aside)) {  // set aside
            if (step(entry_swap::move_to_free(here, in_new)))
                step(entry_swap::move_to_free(in_aside, here));
        } else {  // nothing stood there
            step(entry_swap::move_to_free(here, in_new));
        }
        return;
    }
    if (!current) {
        // Set aside or retired, and nothing put in its place yet.
        if (entry_swap::entry_at(in_aside))
            step(entry_swap::move_to_free(in_aside, here));
        return;
    }
    if (made) {
        log::warn(kLogTarget,
                  "a rollback step was passed over: another entry stands where the run "
                  "put its own",
                  {{"path", utf8::display(path)}});
    }
}

// One line of a journal, or nothing when it is not a line of ours.
struct Line {
    enum class Kind { Move, KeptIf, Kept } kind = Kind::Move;
    Move move;
    FileId kept_if;
    std::string kept_if_path;
};

std::optional<Line> line_of(std::string_view text) {
    const auto fields = fields_of(text);
    Line line;
    if (fields.size() == 6 && fields[0] == "put") {
        auto device = number_of<dev_t>(fields[1]);
        auto inode = number_of<ino_t>(fields[2]);
        auto kind = kind_of(fields[3]);
        auto name = entry_name_of(fields[4]);
        // A link's text is written for a link only, and a link always has one.
        const bool link = kind && S_ISLNK(*kind);
        auto link_text = fields[5] == "-" ? std::optional<std::string>() : bytes_of_hex(fields[5]);
        if (!device || !inode || !kind || !name || link != link_text.has_value() ||
            (link && link_text->find('\0') != std::string::npos))
            return std::nullopt;
        line.move = {Move::Kind::Put,
                     std::move(*name),
                     {{*device, *inode}, *kind, link ? std::move(*link_text) : std::string()}};
        return line;
    }
    if (fields.size() == 2 && fields[0] == "retire") {
        auto name = entry_name_of(fields[1]);
        if (!name)
            return std::nullopt;
        line.move = {Move::Kind::Retire, std::move(*name), {}};
        return line;
    }
    if (fields.size() == 4 && fields[0] == "kept-if") {
        auto device = number_of<dev_t>(fields[1]);
        auto inode = number_of<ino_t>(fields[2]);
        // A path holds no NUL; with one, it would be read as a shorter one.
        auto file_path = bytes_of_hex(fields[3]);
        if (!device || !inode || !file_path || file_path->find('\0') != std::string::npos)
            return std::nullopt;
        line.kind = Line::Kind::KeptIf;
        line.kept_if = {*device, *inode};
        line.kept_if_path = std::move(*file_path);
        return line;
    }
    if (fields.size() == 1 && fields[0] == "kept") {
        line.kind = Line::Kind::Kept;
        return line;
    }
    return std::nullopt;
}

void warn_not_ours(const fs::path& path, std::size_t number) {
    log::warn(kLogTarget,
              "a journal line is not one of ours: it and every line after it are passed over",
              {{"path", utf8::display(path)}, {"line", number}});
}

// What the journal of the run folder `fd` (at `path`) says, read up to the
// first line that is not one of ours.
Journal read_journal(int fd, const fs::path& path) {
    Journal journal;
    const file_io::UniqueFd file(
        ::openat(fd, kJournal, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno != ENOENT)
            warn_failed(path / kJournal, system_error(errno));
        return journal;  // made and stopped before its journal: nothing moved
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxJournalBytes)
            break;
    }
    if (!text.starts_with(kHeader)) {
        // Stopped while its first line was written: nothing moved.
        if (!kHeader.starts_with(text))
            warn_not_ours(path, 1);
        return journal;
    }
    std::string_view rest = std::string_view(text).substr(kHeader.size());
    // Each whole line is a record; a last line without its end was being
    // written when the run stopped, and its move was never made.
    for (std::size_t number = 2; !rest.empty(); ++number) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            break;
        auto line = line_of(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (!line) {
            warn_not_ours(path, number);  // nothing after it is trusted either
            break;
        }
        switch (line->kind) {
            case Line::Kind::Move:
                journal.moves.push_back(std::move(line->move));
                break;
            case Line::Kind::KeptIf: {
                struct stat st {};
                if (::lstat(line->kept_if_path.c_str(), &st) == 0 &&
                    entry_swap::is_entry(st, line->kept_if.device, line->kept_if.inode))
                    journal.kept = true;
                break;
            }
            case Line::Kind::Kept:
                journal.kept = true;
                break;
        }
    }
    return journal;
}

void remove_folder(int parent, const fs::path& parent_path, const std::string& name) {
    if (auto removed = tree_removal::remove_tree(parent, name); !removed)
        warn_failed(parent_path / name, removed.error());
}

}  // namespace

struct RunFolder::State {
    int parent = -1;
    fs::path parent_path;
    std::string name;
    file_io::UniqueFd held;  // an open of the folder, locked
    file_io::UniqueFd new_fd;
    file_io::UniqueFd aside_fd;
    file_io::UniqueFd journal;
    std::vector<Move> moves;

    Places places() const { return {parent, parent_path, new_fd.get(), aside_fd.get()}; }

    Result<void> record(const std::string& line) {
        VELTARO_TRY_VOID(file_io::write_all(journal.get(), line));
        if (::fdatasync(journal.get()) != 0)
            return system_error(errno);
        return {};
    }

    void remove() {
        new_fd = {};
        aside_fd = {};
        journal = {};
        remove_folder(parent, parent_path, name);
        held = {};
    }
};

RunFolder::RunFolder(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunFolder::RunFolder(RunFolder&& other) noexcept = default;

RunFolder::~RunFolder() {
    take_back();
}

Result<RunFolder> RunFolder::make(int parent, fs::path parent_path) {
    auto state = std::make_unique<State>();
    state->parent = parent;
    state->parent_path = std::move(parent_path);
    VELTARO_TRY(state->name, entry_swap::make_fresh(kPrefix, [parent](const char* n) {
                    return ::mkdirat(parent, n, 0700);
                }));
    // From here on the object removes what is made when a step fails.
    RunFolder folder(std::move(state));
    State& s = *folder.state_;
    const auto fail_with = [&](Error error) -> Result<RunFolder> {
        s.remove();
        folder.state_.reset();
        return error;
    };
    const auto fail = [&](int err) { return fail_with(system_error(err)); };
    s.held = file_io::UniqueFd(
        ::openat(parent, s.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s.held.valid())
        return fail(errno);
    if (::flock(s.held.get(), LOCK_EX | LOCK_NB) != 0)
        return fail(errno);
    // The umask may have taken the owner's bits away.
    if (::fchmod(s.held.get(), 0700) != 0)
        return fail(errno);
    for (const char* sub : {kNew, kAside}) {
        if (::mkdirat(s.held.get(), sub, 0700) != 0)
            return fail(errno);
        auto opened = open_sub(s.held.get(), sub);
        if (!opened)
            return fail_with(std::move(opened).error());
        (sub == kNew ? s.new_fd : s.aside_fd) = std::move(*opened);
        if (::fchmodat(s.held.get(), sub, 0700, 0) != 0)
            return fail(errno);
    }
    s.journal = file_io::UniqueFd(
        ::openat(s.held.get(), kJournal,
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600));
    if (!s.journal.valid())
        return fail(errno);
    if (auto started = file_io::write_all(s.journal.get(), kHeader); !started)
        return fail_with(std::move(started).error());
    if (::fsync(s.journal.get()) != 0)
        return fail(errno);
    // The folder and its journal's name, then its own name in the parent.
    if (auto synced = sync_dir(s.held.get(), folder.path()); !synced)
        return fail_with(std::move(synced).error());
    if (auto synced = sync_dir(parent, s.parent_path); !synced)
        return fail_with(std::move(synced).error());
    return folder;
}

int RunFolder::new_fd() const {
    return state_->new_fd.get();
}

int RunFolder::parent() const {
    return state_->parent;
}

const fs::path& RunFolder::parent_path() const {
    return state_->parent_path;
}

fs::path RunFolder::path() const {
    return state_->parent_path / state_->name;
}

Result<void> RunFolder::flush_new() {
    const file_io::UniqueFd fd(
        ::openat(state_->new_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        return system_error(errno);
    return {};
}

Result<void> RunFolder::put(const std::string& name) {
    State& s = *state_;
    const Place from{s.new_fd.get(), name};
    const auto st = entry_swap::entry_at(from);
    if (!st)
        return system_error(ENOENT);
    Placed placed{{st->st_dev, st->st_ino}, st->st_mode & S_IFMT, {}};
    if (S_ISLNK(st->st_mode)) {
        auto text = link_text_at(from.dir, name);
        if (!text)
            return system_error(errno);
        placed.link_text = std::move(*text);
    }
    VELTARO_TRY_VOID(s.record(fmt::format(
        "put {} {} {} {} {}\n", placed.id.device, placed.id.inode, placed.kind, hex::encode(name),
        placed.link_text.empty() ? std::string("-") : hex::encode(placed.link_text))));
    const std::size_t number = before_move();
    VELTARO_TRY(entry_swap::Kind kind,
                entry_swap::put(from, Place{s.parent, name}, Place{s.aside_fd.get(), name},
                                s.parent_path / name));
    (void)kind;
    s.moves.push_back({Move::Kind::Put, name, std::move(placed)});
    after_move(number);
    return {};
}

Result<void> RunFolder::retire(const std::string& name) {
    State& s = *state_;
    VELTARO_TRY_VOID(s.record(fmt::format("retire {}\n", hex::encode(name))));
    const std::size_t number = before_move();
    VELTARO_TRY_VOID(
        entry_swap::move_to_free(Place{s.parent, name}, Place{s.aside_fd.get(), name}));
    s.moves.push_back({Move::Kind::Retire, name, {}});
    after_move(number);
    return {};
}

Result<void> RunFolder::keep_once_in_place(const fs::path& path, FileId file) {
    return state_->record(
        fmt::format("kept-if {} {} {}\n", file.device, file.inode, hex::encode(path.native())));
}

void RunFolder::keep() {
    if (!state_)
        return;
    State& s = *state_;
    before_keep();
    // Once this is on the disk, a stop during the removal below leaves a
    // folder the next run only removes.
    if (auto recorded = s.record("kept\n"); !recorded)
        warn_failed(path() / kJournal, recorded.error());
    sync_dir_or_warn(s.parent, s.parent_path);
    s.remove();
    state_.reset();
}

void RunFolder::take_back() {
    if (!state_)
        return;
    State& s = *state_;
    for (auto it = s.moves.rbegin(); it != s.moves.rend(); ++it)
        take_back_move(s.places(), *it, true);
    sync_dir_or_warn(s.parent, s.parent_path);
    s.remove();
    state_.reset();
}

void recover(int parent, const fs::path& parent_path, int fd, const fs::path& path) {
    const Journal journal = read_journal(fd, path);
    if (journal.kept || journal.moves.empty())
        return;
    auto new_fd = open_sub(fd, kNew);
    auto aside_fd = open_sub(fd, kAside);
    if (!new_fd || !aside_fd) {
        warn_failed(path, new_fd ? aside_fd.error() : new_fd.error());
        return;
    }
    const Places places{parent, parent_path, new_fd->get(), aside_fd->get()};
    for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it)
        take_back_move(places, *it, false);
    sync_dir_or_warn(parent, parent_path);
}

bool is_run_folder_name(std::string_view name) {
    if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + 8)
        return false;
    return std::all_of(
        name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
}

namespace {

// A folder made by RunFolder::make: mode 0700, holding nothing but its
// journal, "new" and "aside" (some of them, when its run stopped while it
// was being made).
bool has_run_folder_shape(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0700)
        return false;
    const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return false;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return false;
    }
    bool ours = true;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            // A listing that failed shows no shape: what it left out may be
            // anything.
            ours = ours && errno == 0;
            break;
        }
        const std::string_view n = entry->d_name;
        if (n != "." && n != ".." && n != kJournal && n != kNew && n != kAside)
            ours = false;
    }
    ::closedir(listing);
    return ours;
}

}  // namespace

sweep::Form form() {
    return {sweep::Form::Kind::Folder, is_run_folder_name, has_run_folder_shape};
}

void recover_abandoned(const std::filesystem::path& folder) {
    sweep::remove_abandoned(folder, form(), [](int dir, int fd, const std::filesystem::path& path) {
        recover(dir, path.parent_path(), fd, path);
    });
}

void set_seam(Seam seam) {
    g_seam.store(seam);
}

}  // namespace veltaro::run_folder
