#pragma once

// How much of a fragmented .m4a has reached the disk.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mavolin::testsupport {

// Whole fragments (top-level "moof" boxes) of an .m4a.
inline int fragmentsOnDisk(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int count = 0;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t size =
            std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        if (size < 8 || at + size > bytes.size())
            break;
        count += bytes.compare(at + 4, 4, "moof") == 0;
        at += size;
    }
    return count;
}

} // namespace mavolin::testsupport
