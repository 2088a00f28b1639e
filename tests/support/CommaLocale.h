#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// A locale that writes decimals with a comma (de_DE.UTF-8), for tests that
// check that numbers read the same in every locale. Machines without it
// installed get it generated once per process into a private folder, which
// LOCPATH then points at (for this process and the children it starts).
namespace mavolin::testsupport {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

namespace detail {

inline bool commaLocaleLoads() {
    locale_t probe = newlocale(LC_ALL_MASK, kCommaLocale, locale_t(0));
    if (!probe)
        return false;
    freelocale(probe);
    return true;
}

struct GeneratedLocales {
    std::filesystem::path folder;
    ~GeneratedLocales() {
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ignored);
    }
};

inline bool generateCommaLocale() {
    static GeneratedLocales generated;
    char pattern[] = "/tmp/mavolin-locale-XXXXXX";
    if (!::mkdtemp(pattern))
        return false;
    generated.folder = pattern;
    const std::string target = (generated.folder / kCommaLocale).string();
    const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0); // warnings give a non-zero status; loading decides
    ::setenv("LOCPATH", generated.folder.c_str(), 1);
    return commaLocaleLoads();
}

} // namespace detail

// Whether kCommaLocale can be loaded now, generating it first when needed.
inline bool ensureCommaLocale() {
    static const bool available = detail::commaLocaleLoads() || detail::generateCommaLocale();
    return available;
}

// Switches the whole process (as Qt does from the environment) to the comma
// locale for the life of the object.
class ScopedCommaLocale {
public:
    ScopedCommaLocale() {
        if (const char* current = std::setlocale(LC_ALL, nullptr))
            previous_ = current;
        active_ = ensureCommaLocale() && std::setlocale(LC_ALL, kCommaLocale) != nullptr &&
                  *std::localeconv()->decimal_point == ',';
    }
    ~ScopedCommaLocale() { std::setlocale(LC_ALL, previous_ ? previous_->c_str() : "C"); }
    ScopedCommaLocale(const ScopedCommaLocale&) = delete;
    ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

    bool active() const { return active_; }

private:
    std::optional<std::string> previous_;
    bool active_ = false;
};

} // namespace mavolin::testsupport
