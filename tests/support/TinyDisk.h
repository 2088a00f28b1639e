#pragma once

// A real file system of a few hundred kilobytes, for takes that fill their disk.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace mavolin::testsupport {

// A tmpfs of `bytes` mounted on a fresh folder under /tmp while it lives. Mounting
// needs root (as in CI); without it, reason() says why and the test skips.
class TinyDisk {
public:
    explicit TinyDisk(std::size_t bytes) {
        char pattern[] = "/tmp/mavolin-tiny-disk-XXXXXX";
        if (!::mkdtemp(pattern)) {
            reason_ = std::string("no folder for the mount: ") + std::strerror(errno);
            return;
        }
        path_ = pattern;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            reason_ = std::string("a tmpfs cannot be mounted here (needs root): ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~TinyDisk() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        if (!path_.empty())
            ::rmdir(path_.c_str());
    }
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string reason_;
    bool mounted_ = false;
};

} // namespace mavolin::testsupport
