// The listing queue every server owns for snapshotAsync(): it answers off the
// caller's thread and is joined when its server goes.
#include "capture/AudioServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mavolin {
namespace {

// A server whose confirmed listing waits until the test lets it answer, as
// a slow sound server's round trip does. Everything else is out of scope.
class SlowListingServer final : public AudioServer {
public:
    ~SlowListingServer() override { finishListings(); }

    void answer() { answering_.store(true); }
    bool listing() const { return listing_.load(); }

    std::optional<AudioGraph> snapshot() override {
        listing_.store(true);
        while (!answering_.load())
            std::this_thread::yield();
        AudioGraph graph;
        graph.defaultInputName = "mic.slow";
        return graph;
    }
    std::shared_ptr<const AudioGraph> graph() override { return nullptr; }
    Subscription subscribe(GraphChange, Executor, std::function<void(GraphChange)>) override { return {}; }
    std::unique_ptr<Capture> captureDevice(const DeviceCaptureRequest&, CaptureCallbacks) override {
        return nullptr;
    }
    std::unique_ptr<ApplicationCapture> captureApplications(const ApplicationCaptureRequest&,
                                                            CaptureCallbacks) override {
        return nullptr;
    }

private:
    std::atomic<bool> answering_{false};
    std::atomic<bool> listing_{false};
};

TEST(ListingQueue, AStalledListingHoldsUpNoCallerAndItsServerAnswersBeforeItGoes) {
    auto server = std::make_unique<SlowListingServer>();
    std::atomic<int> answers{0};
    std::optional<std::string> defaultInput;
    std::atomic<bool> offCaller{false};
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 2; ++i)
        server->snapshotAsync([&](std::optional<AudioGraph> graph) {
            offCaller.store(std::this_thread::get_id() != caller);
            if (graph)
                defaultInput = graph->defaultInputName;
            ++answers;
        });
    // Both requests returned while the first listing still waits for the server.
    while (!server->listing())
        std::this_thread::yield();
    EXPECT_EQ(answers.load(), 0);

    server->answer();
    server.reset();
    EXPECT_EQ(answers.load(), 2) << "the server went before its listings answered";
    EXPECT_TRUE(offCaller.load());
    EXPECT_EQ(defaultInput, std::optional<std::string>("mic.slow"));
}

} // namespace
} // namespace mavolin
