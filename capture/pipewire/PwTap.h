#pragma once

#include "capture/AudioServer.h"
#include "capture/StreamWatch.h"
#include "capture/pipewire/PwGraph.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace mavolin {
class SerialQueue;
}

namespace mavolin::pw {

// Captures what the selected application streams play, without touching
// their own playback: the PipeWire side of AudioServer::captureApplications.
//
// The tap is a capture stream node of ours (not autoconnected); every output
// port of every selected stream is linked into it. It runs only while a
// stream linked into it runs: a silent or paused application costs the
// server nothing, and the owner keeps its own clock for the silence between.
// The streams keep playing to their device exactly as before: we only add
// links, never move them, and our links die with us. Graph events re-run the
// matching on the tap's control queue, so streams that start, stop or restart
// during the capture are linked again within one batch of server events.
//
// A stream of more than two channels is not folded by the links: its
// channels go to further inputs of ours, one group per surround layout, and
// the process callback mixes each group down to stereo with the standard
// matrix of its layout (StereoDownmix), so centre and LFE are neither doubled
// nor clipped.
//
// We do not point target.object at the application: the session manager moves
// such a stream to the default microphone when the application is absent or
// stops. Our explicit links never fall back to another source.
class Tap final : public ApplicationCapture {
public:
    // How long the start waits for the server to create our node and its ports.
    static constexpr double setupTimeoutSeconds = 3.0;
    // Surround layouts mixed down at the same time, and channels per layout;
    // a stream beyond them is folded by its links.
    static constexpr int surroundGroups = 2;
    static constexpr int surroundChannels = 8;
    // The channel name of our input `index` (0 .. groups x channels - 1) of
    // the surround groups, after FL and FR.
    static std::string surroundInput(int index);

    // Builds the tap and links what plays now; throws CaptureError after
    // undoing whatever was built.
    Tap(Graph& graph, ApplicationCaptureRequest request, CaptureCallbacks callbacks);
    ~Tap() override;

    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    ApplicationCaptureStats stats() const override;
    std::optional<uint32_t> clockId() const override;

    // Our node: its node.name (identifier + ".tap." + a UUID) and id.
    const std::string& nodeName() const { return nodeName_; }
    std::optional<uint32_t> nodeId() const;

private:
    using LinkKey = std::tuple<uint32_t, uint32_t, uint32_t>;             // out node, out port, in port
    using OurInputs = std::map<std::string, uint32_t, std::less<>>;       // our input ports by channel
    using Layouts = std::array<std::vector<std::string>, surroundGroups>; // what each surround group mixes

    void start();
    // Throws AudioServerError when the server does not make it.
    void createNode();
    // Re-runs the matching on the control queue after each batch of graph events.
    void followGraph();
    void stop();
    void handle(const float* const* planes, uint32_t channels, uint32_t frames, uint32_t sampleRate);
    void deliverStereo(const float* const* stereo, uint32_t frames, uint32_t sampleRate);
    // On the control queue: links what matches now and forgets what went. The
    // first failure to create a link, if any, is returned.
    std::optional<AudioServerError> refreshLinks();
    // The links the selected streams need now; `layouts` gets the surround
    // groups they use.
    std::set<LinkKey> wantedLinks(const RawGraph& graph, const OurInputs& inputs, Layouts& layouts) const;
    // Links a surround stream into a group of its own; false when it is to be
    // folded into our two inputs instead.
    bool linkSurround(uint32_t streamId, const std::vector<const GraphPort*>& ports,
                      const std::function<uint32_t(std::string_view)>& ourPort, Layouts& layouts,
                      std::set<LinkKey>& wanted) const;
    // Publishes each group's mix-down for the server thread.
    void applyLayouts(const Layouts& layouts);
    // Makes what is wanted and not there; the first failure, if any.
    std::optional<AudioServerError> makeLinks(const std::set<LinkKey>& wanted);
    // Whether a link the server refused or dropped is made again.
    bool mayRelink(const LinkKey& key, int status);
    int32_t waitForNode();
    // Waits for our input ports: PipeWire announces them one by one after
    // the node, so each batch of port events is counted against the mirror.
    int32_t waitForPorts();
    // Waits until the server made or refused each link; status 0, or the refusal.
    int32_t waitForLinks();
    // Waits until `done` holds, checking it again after each graph event
    // the subscription hears; false when the setup timeout passed first.
    bool waitForEvents(const std::function<bool()>& done);
    // On the control queue: a graph event arrived.
    void heardEvent();

    Graph& graph_;
    const ApplicationCaptureRequest request_;
    const CaptureCallbacks callbacks_;
    const std::string nodeName_;

    std::shared_ptr<SerialQueue> controlQueue_;
    std::unique_ptr<Stream> stream_;
    StreamWatch watch_;
    Subscription subscription_;
    std::map<LinkKey, std::unique_ptr<Link>> links_; // control queue only
    std::map<LinkKey, int> refusals_;                // control queue only: relinks so far
    std::atomic<std::size_t> linkCount_{0};
    std::atomic<uint32_t> nodeId_{kNoObject};
    std::atomic<bool> running_{false}; // started and not yet stopping

    // Graph events heard so far, for the waits of the start.
    std::mutex eventsMutex_;
    std::condition_variable eventsWake_;
    uint64_t events_ = 0;

    // The mix-down of one surround layout. The layout is the control queue's;
    // the server thread reads the coefficients (left row, then right row).
    struct SurroundGroup {
        std::vector<std::string> layout; // empty: free
        std::array<std::atomic<float>, 2 * surroundChannels> coefficients{};
        std::atomic<bool> active{false};
    };
    std::array<SurroundGroup, surroundGroups> surround_;

    // Server thread only.
    std::vector<float> mixLeft_, mixRight_; // allocated by start()
    std::atomic<uint64_t> ioCycles_{0};
    std::atomic<int> lastInputBufferCount_{-1};
};

} // namespace mavolin::pw
