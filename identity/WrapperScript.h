#pragma once

#include <string>
#include <vector>

// Reading, without running it, which program a wrapper shell script starts.
namespace mavolin {

// A path on the system below `root`, every link resolved the way the kernel
// would (absolute link targets count from `root`). Empty when a loop or a
// missing part stops it.
std::string resolveLinks(const std::string& root, const std::string& path);

// The programs a shell wrapper script hands its process over to: the
// target of its last `exec` that names an absolute path (or one relative to a
// folder it changed to), and so on through wrappers that exec wrappers; each
// with its links resolved, the script's own target first. `invoked` is the
// script's path below `root` as it is started, unresolved: what "$0" holds.
//
// Read are plain words, quotes, variables the script sets before the exec
// ("$HERE"), "$0", ${0%/*}, ${VAR:-default} and the substitutions of
// dirname, basename, readlink -f, realpath, pwd and `cd DIR && pwd`. A
// target that runs something it is handed before the arguments (a runtime
// such as `exec /usr/lib/electron/electron /usr/lib/app/app.asar "$@"`) or
// an interpreter is left out: it runs other applications too. Empty for a
// file that is no shell script or whose exec cannot be read.
std::vector<std::string> wrapperTargets(const std::string& root, const std::string& invoked);

} // namespace mavolin
