#pragma once
// Errors as values.
//
// An `Error` is a chain of messages, outermost first: the cause at the end,
// each caller's context in front of it. `text()` is the outermost message,
// which is what a page or a progress event shows; `chain()` and
// `chain_text()` are for log lines. `Result<T>` holds either a value or an
// `Error`; no exception crosses a module's public interface.

#include <fmt/core.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace veltaro {

class Error {
  public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The outermost message.
    const std::string& text() const { return chain_.front(); }
    // Every message, outermost first; never empty.
    const std::vector<std::string>& chain() const { return chain_; }
    // The chain joined with ": ", outermost first.
    std::string chain_text() const;

    // Wraps this error in one more message, which becomes the outermost.
    Error context(std::string message) &&;
    Error context(std::string message) const&;

    template <typename... Args>
    Error context(fmt::format_string<Args...> format, Args&&... args) && {
        return std::move(*this).context(fmt::format(format, std::forward<Args>(args)...));
    }

    // The same chain with "{label}: " in front of the outermost message, the
    // way a step label reads in front of what failed ("resolve installer:
    // GET {url}"); the causes beneath stay as they are.
    Error labelled(std::string_view label) const&;

    friend bool operator==(const Error&, const Error&) = default;

  private:
    std::vector<std::string> chain_;
};

// An error whose only message is formatted from `format` and `args`.
template <typename... Args>
Error make_error(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The operating system's text for an errno value, e.g. "No such file or
// directory".
std::string os_error_text(int errno_value);

namespace detail {
[[noreturn]] void bad_result_access(const char* what) noexcept;
}

template <typename T>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is not meaningful");

  public:
    template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                          !std::is_same_v<std::decay_t<U>, Error> &&
                                                          !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return ok() ? std::get<0>(v_) : fail_value(); }
    const T& value() const& { return ok() ? std::get<0>(v_) : fail_value(); }
    T&& value() && { return std::move(ok() ? std::get<0>(v_) : fail_value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

    const Error& error() const& { return ok() ? fail_error() : std::get<1>(v_); }
    Error&& error() && { return std::move(ok() ? fail_error() : std::get<1>(v_)); }

    Result context(std::string message) && {
        if (ok())
            return std::move(*this);
        return std::move(std::get<1>(v_)).context(std::move(message));
    }
    template <typename... Args>
    Result context(fmt::format_string<Args...> format, Args&&... args) && {
        if (ok())
            return std::move(*this);
        return std::move(std::get<1>(v_)).context(fmt::format(format, std::forward<Args>(args)...));
    }

  private:
    [[noreturn]] static T& fail_value() { detail::bad_result_access("value() of an error Result"); }
    [[noreturn]] static Error& fail_error() {
        detail::bad_result_access("error() of an ok Result");
    }

    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (failed_)
            detail::bad_result_access("value() of an error Result");
    }

    const Error& error() const& {
        if (!failed_)
            detail::bad_result_access("error() of an ok Result");
        return error_;
    }
    Error&& error() && {
        if (!failed_)
            detail::bad_result_access("error() of an ok Result");
        return std::move(error_);
    }

    Result context(std::string message) && {
        if (!failed_)
            return {};
        return std::move(error_).context(std::move(message));
    }
    template <typename... Args>
    Result context(fmt::format_string<Args...> format, Args&&... args) && {
        if (!failed_)
            return {};
        return std::move(error_).context(fmt::format(format, std::forward<Args>(args)...));
    }

  private:
    Error error_{std::string()};
    bool failed_ = false;
};

}  // namespace veltaro

#define VELTARO_CONCAT_INNER(a, b) a##b
#define VELTARO_CONCAT(a, b) VELTARO_CONCAT_INNER(a, b)

// VELTARO_TRY(auto x, expr): evaluates `expr` (a Result); on error returns
// the error from the enclosing function, otherwise declares `x` from the value.
#define VELTARO_TRY(decl, expr)                                           \
    auto VELTARO_CONCAT(veltaro_try_, __LINE__) = (expr);                 \
    if (!VELTARO_CONCAT(veltaro_try_, __LINE__))                          \
        return std::move(VELTARO_CONCAT(veltaro_try_, __LINE__)).error(); \
    decl = std::move(VELTARO_CONCAT(veltaro_try_, __LINE__)).value()

// VELTARO_TRY_VOID(expr): returns the error of `expr` from the enclosing
// function when it failed.
#define VELTARO_TRY_VOID(expr)                          \
    do {                                                \
        auto veltaro_try_void = (expr);                 \
        if (!veltaro_try_void)                          \
            return std::move(veltaro_try_void).error(); \
    } while (false)
