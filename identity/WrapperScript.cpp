/*
 * Finds the program a shell wrapper turns into by reading its text, without running it.
 * wrapperTargets() resolves the script's path with resolveLinks(), reads the head of the file,
 * splits it into simple commands with commandsOf() and hands them to a new Reader. The Reader goes
 * through them in order, keeps the variables and the working folder known so far, and reports the
 * last exec it can make out. A value that only a run would tell is an absent optional, passed up
 * through expand() to whoever asked. The target found is then read as the next script.
 */
#include "identity/WrapperScript.h"

#include "identity/ApplicationIdentity.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

namespace mavolin {

namespace fs = std::filesystem;

// Walks the path one component at a time: `resolved` is the link-free part already walked, without
// `root`, and `pending` is what is left. With /bin a link to usr/bin, /bin/app takes "bin", puts
// "usr" and "bin" in its place and ends as /usr/bin/app. A path that is not absolute gives an
// empty result.
std::string resolveLinks(const std::string& root, const std::string& path) {
    if (path.empty() || path[0] != '/')
        return {};
    std::vector<std::string> pending; // components still to walk, the next one last
    auto push = [&pending](std::string_view text) {
        std::vector<std::string> parts;
        for (size_t start = 0; start <= text.size();) {
            size_t slash = std::min(text.find('/', start), text.size());
            // Empty parts, from a leading, doubled or trailing slash, are dropped.
            if (slash > start)
                parts.emplace_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        // Reversed, because the walk takes the next component from the back. The parts of a link's
        // target thus come before whatever followed the link.
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(path);
    std::string resolved;
    for (int hops = 0; !pending.empty();) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            // `resolved` is either empty or starts with a slash, so rfind() finds one: "/usr/lib"
            // becomes "/usr", "/usr" becomes "", and ".." at the root stays there.
            resolved.resize(resolved.empty() ? 0 : resolved.rfind('/'));
            continue;
        }
        std::string candidate = resolved;
        candidate += '/';
        candidate += part;
        std::error_code ec;
        // Fails for a component that is no link as well as for a missing one; the status check
        // below tells the two apart.
        fs::path target = fs::read_symlink(root + candidate, ec);
        if (ec) {
            if (!fs::exists(fs::symlink_status(root + candidate, ec)))
                return {};
            resolved = std::move(candidate);
            continue;
        }
        // The 41st link ends the walk, so links that lead back to themselves cannot keep it going.
        if (++hops > 40)
            return {};
        std::string text = target.string();
        // An absolute target starts again at `root`. A relative one goes on from the folder the
        // link is in, which `resolved` still holds because the link itself was not added.
        if (!text.empty() && text[0] == '/')
            resolved.clear();
        push(text);
    }
    return resolved.empty() ? "/" : resolved;
}

namespace {

// Wrappers are short; a long file is a program of its own, read no further.
constexpr std::size_t kMaxScriptBytes = 64 * 1024;
// Wrappers that exec wrappers, followed this far.
constexpr int kMaxHops = 4;

std::string baseName(std::string_view path) {
    // Trailing slashes go first, so "/usr/bin/" gives "bin" and not an empty name.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// As dirname(1) has it.
std::string dirName(std::string_view path) {
    // "/usr/bin/" loses its last slash and gives "/usr"; "/app" has nothing before its slash and
    // gives "/"; "app" has no slash and gives ".".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    path = path.substr(0, slash);
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path.empty() ? "/" : std::string(path);
}

// ---- reading the text into commands and words, as the shell splits them ----

size_t skipSubstitution(std::string_view s, size_t i);

// Like the other skip functions, returns the index just past the closing character, or the size
// when there is none; dollar() and expand() look at the character before that index to tell. A
// backslash has no meaning between single quotes.
size_t skipSingle(std::string_view s, size_t i) { // at the opening quote
    size_t close = s.find('\'', i + 1);
    return close == std::string_view::npos ? s.size() : close + 1;
}

size_t skipBacktick(std::string_view s, size_t i) { // at the opening backtick
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '`')
            return i + 1;
    }
    return s.size();
}

// A substitution inside the quotes has quotes of its own: in "$(dirname "$0")" the quote before $0
// opens a new string and does not close the first. That is why it is jumped over whole, and why
// this and skipSubstitution() call each other.
size_t skipDouble(std::string_view s, size_t i) { // at the opening quote
    for (++i; i < s.size();) {
        if (s[i] == '\\')
            i += 2;
        else if (s[i] == '"')
            return i + 1;
        else if (s.substr(i, 2) == "$(")
            i = skipSubstitution(s, i + 2);
        else if (s[i] == '`')
            i = skipBacktick(s, i);
        else
            ++i;
    }
    return s.size();
}

// Just after "$(": past its closing parenthesis.
size_t skipSubstitution(std::string_view s, size_t i) {
    // Starts at 1 for the "$(" already passed. Only bare parentheses are counted, such as those of
    // a subshell: quoted ones are jumped over and a nested "$(" is left to the recursion.
    for (int depth = 1; i < s.size();) {
        const char c = s[i];
        if (c == '\\') {
            i += 2;
        } else if (c == '\'') {
            i = skipSingle(s, i);
        } else if (c == '"') {
            i = skipDouble(s, i);
        } else if (c == '`') {
            i = skipBacktick(s, i);
        } else if (s.substr(i, 2) == "$(") {
            i = skipSubstitution(s, i + 2);
        } else {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            ++i;
            if (depth == 0)
                return i;
        }
    }
    return s.size();
}

bool isOperator(char c) {
    return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')';
}

using Command = std::vector<std::string>; // its words as written, quotes and all

// The simple commands of a text, in order: lists, pipelines and the parts of
// compound commands each count as one; comments are dropped.
std::vector<Command> commandsOf(std::string_view s) {
    // HERE="$(dirname "$0")"; exec "$HERE/app" "$@" gives two commands, the first of one word and
    // the second of three, all with their quotes.
    std::vector<Command> commands;
    Command current;
    auto end = [&] {
        // "&&" gets here twice and blank lines do too; without words nothing is stored.
        // substitute() counts on this when it takes words[0].
        if (!current.empty())
            commands.push_back(std::move(current));
        current.clear();
    };
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
            i += 2; // a continued line
        } else if (isOperator(c)) {
            end();
            ++i;
        } else if (c == '#') {
            i = std::min(s.find('\n', i), s.size());
        } else {
            const size_t start = i;
            // Quotes and substitutions are crossed whole, so blanks and operators inside them do
            // not split the word. At least one character is taken, so no word is empty, and
            // execTarget() may look at words[k][0].
            while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && !isOperator(s[i])) {
                const char w = s[i];
                if (w == '\\')
                    i += 2;
                else if (w == '\'')
                    i = skipSingle(s, i);
                else if (w == '"')
                    i = skipDouble(s, i);
                else if (w == '`')
                    i = skipBacktick(s, i);
                else if (s.substr(i, 2) == "$(")
                    i = skipSubstitution(s, i + 2);
                else if ((w == '>' || w == '<') && i + 1 < s.size() && s[i + 1] == '&')
                    i += 2; // 2>&1 is one word
                else
                    ++i;
            }
            // A backslash as the last character has moved i one past the end.
            i = std::min(i, s.size());
            current.emplace_back(s.substr(start, i - start));
        }
    }
    end();
    return commands;
}

bool isNameStart(char c) {
    // The cast matters: isalpha() and isalnum() are undefined for negative values, which a plain
    // char outside ASCII can have.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// NAME=value: the name's length, else 0.
size_t assignedName(std::string_view word) {
    // A name has at least one character, so 0 is free to mean that this is no assignment. A=b
    // gives 1; A+=b gives 0.
    if (word.empty() || !isNameStart(word[0]))
        return 0;
    size_t n = 1;
    while (n < word.size() && isNameChar(word[n]))
        ++n;
    return n < word.size() && word[n] == '=' ? n : 0;
}

// <file, >file, 2>&1, > (its file the next word): a redirection, and whether it is the operator alone.
std::optional<bool> redirection(std::string_view word) {
    // ">" and "2>" give true, and the caller then skips the next word too; ">log" and "2>&1" give
    // false; "2", with no < or > after the digit, gives no value.
    size_t n = 0;
    while (n < word.size() && std::isdigit(static_cast<unsigned char>(word[n])))
        ++n;
    if (n >= word.size() || (word[n] != '<' && word[n] != '>'))
        return std::nullopt;
    while (n < word.size() && (word[n] == '<' || word[n] == '>'))
        ++n;
    return n == word.size();
}

// ---- what the words say, as far as can be known without running anything ----

class Reader {
public:
    // One Reader serves one script. What lastExec() learns on the way is kept in variables_ and
    // cwd_, and the const methods below work from that state, so commands must be read in the
    // order they are written.
    Reader(std::string root, std::string zero) : root_(std::move(root)), zero_(std::move(zero)) {}

    // The exec target the script's commands leave last, unresolved, and
    // whether it runs something it is handed.
    struct Target {
        std::string path;
        bool runsSomething = false;
    };
    std::optional<Target> lastExec(const std::vector<Command>& commands) {
        // Conditions are not evaluated: the commands of all branches are read as they come, and a
        // later exec that can be read replaces an earlier one. One that cannot be read leaves the
        // earlier one in place.
        std::optional<Target> last;
        for (const Command& words : commands) {
            // A keyword does not end a command in commandsOf(), so `then exec /opt/app` arrives as
            // one command and its first word has to be stepped over.
            size_t k = 0;
            static constexpr std::string_view keywords[] = {"if",    "then",  "else", "elif", "do",
                                                            "while", "until", "{",    "}",    "!"};
            while (k < words.size() &&
                   std::find(std::begin(keywords), std::end(keywords), words[k]) != std::end(keywords))
                ++k;
            const size_t first = k;
            while (k < words.size() && assignedName(words[k]) > 0)
                ++k;
            // Assignments that stand alone change the script's variables. In front of a command,
            // as in LANG=C sort, they are meant for that command and are not stored.
            if (k == words.size()) {
                for (size_t a = first; a < k; ++a)
                    assign(words[a]);
                continue;
            }
            const std::string& command = words[k];
            if (command == "export" || command == "readonly" || command == "local" || command == "declare" ||
                command == "typeset") {
                // Options and bare names are passed over, so `export HERE` keeps the value already
                // held.
                for (size_t a = k + 1; a < words.size(); ++a)
                    if (assignedName(words[a]) > 0)
                        assign(words[a]);
            } else if (command == "cd") {
                std::optional<std::string> to;
                for (size_t a = k + 1; a < words.size() && !to; ++a)
                    if (words[a].empty() || words[a][0] != '-')
                        to = expand(words[a]);
                // A cd without a folder makes cwd_ unknown, and so does a relative one when the
                // folder before it was unknown. Keeping the old folder would put later relative
                // targets in the wrong place.
                cwd_ = to ? absolute(*to) : std::nullopt;
            } else if (command == "exec") {
                if (std::optional<Target> target = execTarget(words, k + 1))
                    last = std::move(target);
            }
        }
        return last;
    }

private:
    void assign(std::string_view word) {
        // The word must have passed assignedName(), so n is where the "=" stands. An empty value,
        // as in A=, is a known one and is stored.
        const size_t n = assignedName(word);
        std::string name(word.substr(0, n));
        if (std::optional<std::string> value = expand(word.substr(n + 1)))
            variables_[name] = std::move(*value);
        else
            variables_.erase(name); // what it holds now is not known
    }

    std::optional<Target> execTarget(const Command& words, size_t k) {
        // exec [-cl] [-a name] [--] [env [-i] [NAME=value]...] program args...
        while (k < words.size()) {
            const std::string& word = words[k];
            if (word == "-a") {
                // The name is a word of its own and is skipped with the option, so this case has
                // to come before the general one for options.
                k += 2;
            } else if (word == "--") {
                ++k;
                break;
            } else if (!word.empty() && word[0] == '-') {
                ++k;
            } else if (std::optional<bool> alone = redirection(word)) {
                k += *alone ? 2 : 1;
            } else {
                break;
            }
        }
        if (k < words.size() && (words[k] == "env" || words[k] == "/usr/bin/env")) {
            // Assignments after env go to the program's environment; the script's own variables
            // stay as they are.
            ++k;
            while (k < words.size() && (assignedName(words[k]) > 0 || words[k][0] == '-'))
                ++k;
        }
        if (k >= words.size())
            return std::nullopt; // only redirections: the script goes on
        std::optional<std::string> program = expand(words[k]);
        if (!program || program->empty())
            return std::nullopt;
        if ((*program)[0] != '/') {
            // Relative to a folder the script changed to; a bare name is looked up on a PATH we do not know.
            if (program->find('/') == std::string::npos || !cwd_)
                return std::nullopt;
            // Has a value here, since cwd_ was checked just above.
            program = absolute(*program);
        }
        Target target{*program};
        // A plain argument with known text, such as /usr/lib/app/app.asar, sets the flag. An
        // option such as --verbose does not, nor does a word that expand() cannot tell.
        for (size_t a = k + 1; a < words.size(); ++a) {
            if (std::optional<bool> alone = redirection(words[a])) {
                // The loop's own step passes the operator; the extra one passes the file name
                // after it.
                a += *alone ? 1 : 0;
                continue;
            }
            const std::optional<std::string> argument = expand(words[a]);
            // "$@" expands to what the script was handed, which we do not know: not its own.
            if (argument && !argument->empty() && (*argument)[0] != '-')
                target.runsSomething = true;
        }
        return target;
    }

    std::optional<std::string> absolute(const std::string& path) const {
        // The result is absolute and ends in a slash only when it is "/". A ".." is removed from
        // the text alone, without looking at links, as cd does without -P. With cwd_ at /opt/app,
        // "bin/../lib/" becomes "/opt/app/lib".
        std::string joined = path;
        if (path.empty() || path[0] != '/') {
            if (!cwd_)
                return std::nullopt;
            joined = *cwd_ + "/" + path;
        }
        std::string normal = fs::path(joined).lexically_normal().string();
        while (normal.size() > 1 && normal.back() == '/')
            normal.pop_back();
        return normal;
    }

    std::optional<std::string> parameter(std::string_view text) const {
        size_t n = 0;
        if (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n])))
            n = 1;
        else
            while (n < text.size() && isNameChar(text[n]))
                ++n;
        if (n == 0)
            return std::nullopt; // $@, $*, $#, ...: what the script was handed
        const std::string name(text.substr(0, n));
        std::string_view rest = text.substr(n);
        if (name == "BASH_SOURCE" && rest.substr(0, 3) == "[0]")
            rest.remove_prefix(3);
        std::optional<std::string> value;
        if (name == "0" || name == "BASH_SOURCE")
            value = zero_;
        else if (auto it = variables_.find(name); it != variables_.end())
            value = it->second;
        if (rest.empty())
            return value;
        if (rest.substr(0, 2) == ":-" || rest.substr(0, 1) == "-") {
            // With the colon an empty value counts as unset: if VAR is empty, ${VAR:-x} gives x
            // and ${VAR-x} gives the empty text. The default is expanded only when it is needed,
            // so one that cannot be read does not matter while VAR has a value.
            const bool colon = rest[0] == ':';
            if (value && (!colon || !value->empty()))
                return value;
            return expand(rest.substr(colon ? 2 : 1));
        }
        if (!value)
            return std::nullopt;
        if (rest == "%/*") {
            // "/opt/app/run" gives "/opt/app". Without a slash the value stays whole, where
            // dirname would give ".".
            const size_t slash = value->rfind('/');
            return slash == std::string::npos ? *value : value->substr(0, slash);
        }
        // "/opt/app/run" gives "run". Without a slash, npos + 1 wraps to 0 and the whole value is
        // returned.
        if (rest == "##*/")
            return value->substr(value->rfind('/') + 1);
        return std::nullopt;
    }

    // What a command substitution prints.
    std::optional<std::string> substitute(std::string_view text) const {
        // A copy of the folder, as in a subshell: a cd in here is seen by the commands after it
        // but does not touch cwd_. With "$0" as /usr/bin/app, `cd "$(dirname "$0")/../lib" && pwd`
        // moves the copy to /usr/lib and gives that as output.
        std::optional<std::string> cwd = cwd_, output;
        for (const Command& words : commandsOf(text)) {
            std::optional<std::string> command = expand(words[0]);
            if (!command)
                return std::nullopt;
            std::vector<std::string> options, arguments;
            bool optionsEnd = false;
            for (size_t a = 1; a < words.size(); ++a) {
                // One word that cannot be told makes the whole substitution unknown, even if the
                // command would not use it.
                std::optional<std::string> word = expand(words[a]);
                if (!word)
                    return std::nullopt;
                if (!optionsEnd && *word == "--")
                    optionsEnd = true;
                else if (!optionsEnd && word->size() > 1 && (*word)[0] == '-')
                    options.push_back(std::move(*word));
                else
                    arguments.push_back(std::move(*word));
            }
            // Apart from echo, the commands below use the first argument at most. The redirection
            // in `cd DIR >/dev/null` lands among the arguments too, but behind DIR, and so changes
            // nothing.
            const std::string* argument = arguments.empty() ? nullptr : &arguments[0];
            auto has = [&](std::string_view option) {
                return std::find(options.begin(), options.end(), option) != options.end();
            };
            auto resolved = [&](const std::string& path) -> std::optional<std::string> {
                // absolute() works from cwd_, so a copy of the Reader is given the substitution's
                // own folder.
                Reader at(*this);
                at.cwd_ = cwd;
                std::optional<std::string> full = at.absolute(path);
                if (!full)
                    return std::nullopt;
                std::string real = resolveLinks(root_, *full);
                return real.empty() ? std::nullopt : std::optional<std::string>(real);
            };
            if (*command == "cd" && argument) {
                Reader at(*this);
                at.cwd_ = cwd;
                cwd = at.absolute(*argument);
                if (cwd && has("-P"))
                    cwd = resolved(*cwd);
                if (!cwd)
                    return std::nullopt;
            } else if (*command == "pwd" && cwd) {
                output = has("-P") ? resolved(*cwd) : cwd;
            } else if (*command == "dirname" && argument) {
                output = dirName(*argument);
            } else if (*command == "basename" && argument) {
                output = baseName(*argument);
            } else if (((*command == "readlink" && (has("-f") || has("-e") || has("-m"))) ||
                        *command == "realpath") &&
                       argument) {
                output = resolved(*argument);
            } else if (*command == "echo") {
                // No newline is added, since a command substitution drops trailing ones. Options
                // such as -n were sorted out above and do not show up in the text.
                std::string line;
                for (const std::string& word : arguments)
                    line += (line.empty() ? "" : " ") + word;
                output = line;
            } else {
                return std::nullopt;
            }
            // cd prints nothing, so it alone may leave the output absent; if nothing after it
            // prints, the result is absent too.
            if (!output && *command != "cd")
                return std::nullopt;
        }
        return output;
    }

    // A $ or backtick expansion at s[i]: its value and where it ends.
    std::pair<std::optional<std::string>, size_t> dollar(std::string_view s, size_t i) const {
        if (s[i] == '`') {
            const size_t end = skipBacktick(s, i);
            // For a lone backtick at the end, s[end - 1] is the opening one itself, hence the test
            // of the length. With `pwd` at 0, end is 5 and the three characters from 1 are read as
            // commands.
            if (end < i + 2 || s[end - 1] != '`')
                return {std::nullopt, s.size()};
            return {substitute(s.substr(i + 1, end - i - 2)), end};
        }
        if (i + 1 >= s.size())
            return {"$", i + 1};
        const char next = s[i + 1];
        if (next == '(') {
            if (i + 2 < s.size() && s[i + 2] == '(')
                return {std::nullopt, s.size()}; // arithmetic
            const size_t end = skipSubstitution(s, i + 2);
            // The same test for "$(": with $(pwd) at 0, end is 6 and the three characters from 2
            // are the commands.
            if (end < i + 3 || s[end - 1] != ')')
                return {std::nullopt, s.size()};
            return {substitute(s.substr(i + 2, end - i - 3)), end};
        }
        if (next == '{') {
            const size_t close = s.find('}', i + 2);
            if (close == std::string_view::npos)
                return {std::nullopt, s.size()};
            return {parameter(s.substr(i + 2, close - i - 2)), close + 1};
        }
        // These names are one character long, so "$0/lib" goes on at the slash. Of them only $0
        // can have a value, as names in variables_ start with a letter or an underscore.
        if (std::isdigit(static_cast<unsigned char>(next)) ||
            std::string_view("@*#?$!-").find(next) != std::string_view::npos)
            return {parameter(s.substr(i + 1, 1)), i + 2};
        if (isNameStart(next)) {
            size_t end = i + 1;
            while (end < s.size() && isNameChar(s[end]))
                ++end;
            return {parameter(s.substr(i + 1, end - i - 1)), end};
        }
        return {"$", i + 1};
    }

    // A word's text once quotes are removed and what it names is filled in;
    // absent when it holds something only running the script would tell.
    std::optional<std::string> expand(std::string_view s) const {
        std::string out;
        // A "$…" or "`…`" at i, quoted or not: its value, and i past it.
        auto substitute = [&](size_t& i) {
            // The value goes in as it is, with no splitting into words and no wildcards. Without a
            // value i stays where it was, and the caller returns at once.
            auto [value, end] = dollar(s, i);
            if (value) {
                out += *value;
                i = end;
            }
            return value.has_value();
        };
        for (size_t i = 0; i < s.size();) {
            const char c = s[i];
            if (c == '\\') {
                if (i + 1 < s.size() && s[i + 1] != '\n')
                    out += s[i + 1];
                i += 2;
            } else if (c == '\'') {
                const size_t end = skipSingle(s, i);
                if (end < i + 2 || s[end - 1] != '\'')
                    return std::nullopt;
                out += s.substr(i + 1, end - i - 2);
                i = end;
            } else if (c == '"') {
                for (++i; i < s.size() && s[i] != '"';) {
                    if (s[i] == '\\' && i + 1 < s.size() &&
                        std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
                        if (s[i + 1] != '\n')
                            out += s[i + 1];
                        i += 2;
                    } else if (s[i] == '$' || s[i] == '`') {
                        if (!substitute(i))
                            return std::nullopt;
                    } else {
                        out += s[i++];
                    }
                }
                // The text ended before the closing quote.
                if (i >= s.size())
                    return std::nullopt;
                ++i;
            } else if (c == '$' || c == '`') {
                if (!substitute(i))
                    return std::nullopt;
            } else {
                out += c;
                ++i;
            }
        }
        return out;
    }

    std::string root_;
    std::string zero_;
    // Holds known values only: assign() removes a name whose new value cannot be told.
    std::map<std::string, std::string> variables_;
    std::optional<std::string> cwd_; // the launcher's is not known
};

// Whether a file is a script for a POSIX-style shell ("#!/bin/sh", "#!/usr/bin/env bash").
bool isShellScript(std::string_view text) {
    if (text.substr(0, 2) != "#!")
        return false;
    // The text starts with "#!", so a newline is found at 2 or later and the subtraction below
    // cannot wrap.
    const size_t lineEnd = std::min(text.find('\n'), text.size());
    std::vector<std::string> words;
    for (const Command& command : commandsOf(text.substr(2, lineEnd - 2)))
        words.insert(words.end(), command.begin(), command.end());
    size_t k = 0;
    // "#!/usr/bin/env -S bash -e" passes env and -S and is judged by "bash"; "#!/bin/sh" is judged
    // by its first word.
    if (k < words.size() && baseName(words[k]) == "env") {
        ++k;
        while (k < words.size() && words[k][0] == '-')
            ++k;
    }
    if (k >= words.size())
        return false;
    static constexpr std::string_view shells[] = {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh"};
    const std::string shell = baseName(words[k]);
    return std::find(std::begin(shells), std::end(shells), shell) != std::end(shells);
}

std::string readHead(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text(kMaxScriptBytes, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // A file shorter than the buffer ends the read early, and gcount() tells how much came. One
    // that cannot be opened gives an empty text, which isShellScript() turns down.
    text.resize(std::size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return text;
}

} // namespace

std::vector<std::string> wrapperTargets(const std::string& root, const std::string& invoked) {
    std::vector<std::string> targets;
    std::string script = invoked;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        // Resolved only to find the file to read; `script` stays as it was written, because that
        // is what "$0" gives.
        const std::string real = resolveLinks(root, script);
        if (real.empty())
            break;
        const std::string text = readHead(root + real);
        if (!isShellScript(text))
            break;
        // A new Reader for each script, so variables and folder do not carry over from one wrapper
        // to the next.
        std::optional<Reader::Target> target = Reader(root, script).lastExec(commandsOf(text));
        if (!target || target->runsSomething || isInterpreter(baseName(target->path)))
            break;
        // The name is tested again once resolved, since a link and the file it leads to can be
        // named differently. A target already listed ends the search, so wrappers that exec each
        // other do not go round.
        std::string binary = resolveLinks(root, target->path);
        if (binary.empty() || isInterpreter(baseName(binary)) ||
            std::find(targets.begin(), targets.end(), binary) != targets.end())
            break;
        targets.push_back(std::move(binary));
        script = target->path; // what "$0" holds in a script it execs
    }
    return targets;
}

} // namespace mavolin
