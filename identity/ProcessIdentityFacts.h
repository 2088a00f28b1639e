#pragma once

#include <cstdint>
#include <string>

namespace mavolin {

// What the server knows of the program behind an application stream. Each
// backend fills it from its own vocabulary; ApplicationIdentity turns it into
// the application's identity.
struct ProcessIdentityFacts {
    // The process in the host's pid namespace, -1 when unknown. A backend
    // leaves it unknown when the only pid it has counts in a sandbox's
    // namespace or is the sound server's own compatibility daemon.
    int32_t pid = -1;
    std::string portalAppId;     // the sandbox app id the desktop portal vouches for
    std::string applicationId;   // the id the application declares
    std::string processBinary;   // the binary name the application declares
    std::string applicationName; // the name the application declares

    bool operator==(const ProcessIdentityFacts&) const = default;
};

} // namespace mavolin
