// Against the private server of scripts/pw-harness.sh: a null sink
// "test.sink" and a virtual microphone "test.mic".
#include "sources/AudioDevices.h"

#include "capture/AudioServerFactory.h"
#include "tests/support/ServerTestSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

namespace mavolin {
namespace {

using testsupport::runTool;
using testsupport::waitUntil;

class AudioDevicesServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "sources_server_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
    void SetUp() override {
        ASSERT_TRUE(server_.snapshot()) << "no PipeWire server: run the tests through scripts/test.sh";
    }

    // Runs the main thread's events until `condition` holds.
    bool processUntil(const std::function<bool()>& condition, double timeoutSeconds = 5.0) {
        return waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return condition();
            },
            timeoutSeconds);
    }

    std::unique_ptr<AudioServer> owned_ = makeSessionAudioServer();
    AudioServer& server_ = *owned_;
};

// A second virtual microphone, made with pw-cli and destroyed again.
void setConfiguredDefault(const std::string& nodeName) {
    runTool({"pw-metadata", "0", "default.configured.audio.source", "{\"name\":\"" + nodeName + "\"}",
             "Spa:String:JSON"});
}

class SecondMicrophone {
public:
    explicit SecondMicrophone(AudioServer& server) : server_(server) {
        runTool({"pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=test.mic2 "
                 "node.description=\"Second Microphone\" media.class=Audio/Source/Virtual "
                 "audio.position=[ MONO ] object.linger=true }"});
    }
    ~SecondMicrophone() {
        // Hand the default back to the harness's microphone for the tests after us.
        setConfiguredDefault("test.mic");
        // pw-cli prints no id when it runs a single command: look the node up.
        if (auto graph = server_.snapshot())
            if (const AudioNode* node = graph->nodeNamed("test.mic2"))
                runTool({"pw-cli", "destroy", std::to_string(node->id)});
    }

private:
    AudioServer& server_;
};

TEST_F(AudioDevicesServerTest, VirtualMicrophoneIsListedAndIsTheDefault) {
    std::vector<AudioDevices::Device> devices = AudioDevices::inputDevices(server_);
    auto mic =
        std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.uid == "test.mic"; });
    ASSERT_NE(mic, devices.end());
    EXPECT_EQ(mic->name, "Test Microphone");
    EXPECT_TRUE(
        std::none_of(devices.begin(), devices.end(), [](const auto& d) { return d.uid == "test.sink"; }));
    EXPECT_EQ(AudioDevices::defaultInputUID(server_), "test.mic");
    EXPECT_EQ(AudioDevices::defaultInputDevice(server_), mic->id);
    EXPECT_EQ(AudioDevices::deviceID("test.mic", server_), mic->id);
}

TEST_F(AudioDevicesServerTest, NewDeviceAndNewDefaultAreObservedOnTheMainThread) {
    std::atomic<int> calls{0};
    std::atomic<bool> onMainThread{true};
    AudioDevices::observeChanges(
        [&] {
            ++calls;
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                onMainThread = false;
        },
        server_);

    SecondMicrophone second(server_);
    // The node comes in more than one notification (the node, then its
    // class and ports): the first one may come before it is a device.
    EXPECT_TRUE(processUntil([&] { return calls > 0 && AudioDevices::deviceID("test.mic2", server_); }));

    // Let the burst of the addition pass (WirePlumber may already have made
    // the new microphone the default), then move the default to the other one.
    processUntil([] { return false; }, 0.1);
    std::string target = AudioDevices::defaultInputUID(server_) == "test.mic2" ? "test.mic" : "test.mic2";
    int before = calls;
    setConfiguredDefault(target);
    EXPECT_TRUE(processUntil([&] { return calls > before; }));
    EXPECT_TRUE(processUntil([&] { return AudioDevices::defaultInputUID(server_) == target; }));
    EXPECT_TRUE(onMainThread);
}

} // namespace
} // namespace mavolin
