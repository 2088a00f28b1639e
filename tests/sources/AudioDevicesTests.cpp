/*
 * Checks how input devices are listed, looked up and watched, without a sound server. The cases
 * build an AudioGraph by hand and pass it either straight to inputDevices() or through a
 * FakeAudioServer, whose graph they replace between calls to imitate replugging, a vanished
 * default or an unreachable server. A lookup has to answer from the graph of that moment, with
 * nullopt when nothing fits. The last case sends notifications from a second thread and needs a Qt
 * application, whose event loop carries them to the main thread.
 */
#include "sources/AudioDevices.h"

#include "capture/testing/FakeAudioServer.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

namespace mavolin {
namespace AudioDevices {
// Lives in the namespace of Device because googletest finds it by argument-dependent lookup. A
// failed comparison then prints the fields instead of raw bytes.
void PrintTo(const Device& d, std::ostream* os) {
    *os << "{" << d.id << ", " << d.uid << ", " << d.name << "}";
}
} // namespace AudioDevices
namespace {

using AudioDevices::Device;
using testing::inputDevice;
using testing::NodeBuilder;

// One channel is enough to be listed; a source with none is left out, as the next test shows.
AudioNode source(uint32_t id, std::string name) {
    return inputDevice(id, std::move(name)).channelCount(1);
}

TEST(AudioDevicesTest, ListsRecordableSourcesInTheServersOrder) {
    AudioGraph graph;
    graph.nodes = {
        inputDevice(40, "alsa.mic").description("Built-in Mic"),
        NodeBuilder(41, NodeKind::sink, "alsa.speakers").channelCount(2),
        inputDevice(42, "usb.mic").description("USB"),
        inputDevice(43, "org.mavolin.MAVOLIN.tap.1234").ours(),
        inputDevice(44, "").description("No name"), // unreadable uid: skipped, the next still listed
        inputDevice(47, "silent").channelCount(0),
        inputDevice(48, "my.org.mavolin.MAVOLIN.tap.x"),
        NodeBuilder(51, NodeKind::recordingStream, "a.recorder").channelCount(2),
    };

    std::vector<Device> devices = AudioDevices::inputDevices(graph);

    // Node 41 is a sink, 43 is marked as ours, 44 has no uid, 47 has no channels and 51 is a
    // stream. Node 48 stays, since it merely contains our prefix and is not marked; without a
    // description its uid serves as its name.
    std::vector<Device> expected = {
        {40, "alsa.mic", "Built-in Mic"},
        {42, "usb.mic", "USB"},
        {48, "my.org.mavolin.MAVOLIN.tap.x", "my.org.mavolin.MAVOLIN.tap.x"},
    };
    EXPECT_EQ(devices, expected);
}

TEST(AudioDevicesTest, FailedEnumerationAndMissingDefaultGiveNothing) {
    testing::FakeAudioServer server;
    AudioGraph graph;
    graph.nodes = {source(40, "mic")};
    server.setGraph(graph);

    EXPECT_EQ(AudioDevices::defaultInputDevice(server), std::nullopt); // no default named
    EXPECT_EQ(AudioDevices::defaultInputUID(server), std::nullopt);

    graph.defaultInputName = "gone.mic"; // names a node that is not there
    server.setGraph(graph);
    EXPECT_EQ(AudioDevices::defaultInputDevice(server), std::nullopt);
    EXPECT_EQ(AudioDevices::defaultInputUID(server), std::nullopt);

    // The graph is still set, so the empty answers come from the failed enumeration alone.
    server.setUnreachable(true);
    EXPECT_TRUE(AudioDevices::inputDevices(server).empty());
    EXPECT_EQ(AudioDevices::deviceID("mic", server), std::nullopt);
    EXPECT_EQ(AudioDevices::defaultInputUID(server), std::nullopt);
}

TEST(AudioDevicesTest, DefaultInputIsTheNodeTheMetadataNames) {
    testing::FakeAudioServer server;
    AudioGraph graph;
    // The default need not pass the device filters.
    graph.nodes = {source(40, "mic"), source(41, "org.mavolin.MAVOLIN.tap.9")};
    graph.defaultInputName = "org.mavolin.MAVOLIN.tap.9";
    server.setGraph(graph);

    EXPECT_EQ(AudioDevices::defaultInputDevice(server), 41u);
    EXPECT_EQ(AudioDevices::defaultInputUID(server), "org.mavolin.MAVOLIN.tap.9");
}

TEST(AudioDevicesTest, DeviceIdEnumeratesAfreshOnEveryCall) {
    testing::FakeAudioServer server;
    AudioGraph graph;
    graph.nodes = {source(40, "usb.mic")};
    server.setGraph(graph);
    EXPECT_EQ(AudioDevices::deviceID("usb.mic", server), 40u);
    EXPECT_EQ(AudioDevices::deviceID("USB.MIC", server), std::nullopt); // exact comparison

    graph.nodes = {source(57, "usb.mic")}; // replugged under a new id
    server.setGraph(graph);
    EXPECT_EQ(AudioDevices::deviceID("usb.mic", server), 57u);

    // Same id and same name, but now a sink: the kind of the node decides as well.
    graph.nodes = {NodeBuilder(57, NodeKind::sink, "usb.mic")};
    server.setGraph(graph);
    EXPECT_EQ(AudioDevices::deviceID("usb.mic", server), std::nullopt);
}

TEST(AudioDevicesTest, ChangesReachTheCallbackOnTheMainThread) {
    int argc = 1;
    char name[] = "sources_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    testing::FakeAudioServer server;
    int calls = 0;
    bool onMainThread = true;
    AudioDevices::observeChanges(
        [&] {
            ++calls;
            // Once false it stays false, so one call on the wrong thread is enough to fail the
            // test.
            onMainThread = onMainThread && QThread::currentThread() == app.thread();
        },
        server);

    std::thread serverThread([&] {
        server.notify(GraphChange::devices);
        server.notify(GraphChange::defaults);
        server.notify(GraphChange::applications | GraphChange::streamStates); // not about devices
    });
    // After the join all three notifications have been sent, so a count of zero shows that they
    // are queued and not merely late.
    serverThread.join();
    EXPECT_EQ(calls, 0); // nothing runs until the main thread's loop does
    QCoreApplication::processEvents();

    // One call each for devices and defaults; the third notification causes none.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(onMainThread);
}

} // namespace
} // namespace mavolin
