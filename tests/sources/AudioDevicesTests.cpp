#include "sources/AudioDevices.h"

#include "capture/testing/FakeAudioServer.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

namespace mavolin {
namespace AudioDevices {
void PrintTo(const Device& d, std::ostream* os) {
    *os << "{" << d.id << ", " << d.uid << ", " << d.name << "}";
}
} // namespace AudioDevices
namespace {

using AudioDevices::Device;
using testing::makeNode;
using testing::makePort;

GraphNode source(uint32_t id, PropertyMap props) {
    props.emplace("media.class", "Audio/Source");
    if (!props.count("audio.channels"))
        props.emplace("audio.channels", "1");
    return makeNode(id, std::move(props));
}

TEST(AudioDevicesTest, ListsRecordableSourcesInTheServersOrder) {
    AudioGraph graph;
    graph.nodes = {
        source(40, {{"node.name", "alsa.mic"}, {"node.description", "Built-in Mic"}, {"node.nick", "Mic"}}),
        makeNode(41,
                 {{"media.class", "Audio/Sink"}, {"node.name", "alsa.speakers"}, {"audio.channels", "2"}}),
        source(42, {{"node.name", "usb.mic"}, {"node.nick", "USB"}}),
        source(43, {{"node.name", "org.mavolin.MAVOLIN.tap.1234"}}),
        source(44, {{"node.description", "No name"}}), // unreadable uid: skipped, the next still listed
        makeNode(
            46,
            {{"media.class", "Audio/Source/Virtual"}, {"node.name", "virtual.mic"}, {"audio.channels", "1"}}),
        source(47, {{"node.name", "silent"}, {"audio.channels", "0"}}),
        source(48, {{"node.name",
                     "my.org.mavolin.MAVOLIN.tap.x"}}), // contains the prefix, does not start with it
        makeNode(49, {{"media.class", "Audio/Duplex"}, {"node.name", "duplex"}}), // channels from its ports
        makeNode(50, {{"media.class", "Audio/Source/Virtual"},
                      {"node.name", "positions"},
                      {"audio.position", "[ FL FR ]"}}),
        makeNode(
            51,
            {{"media.class", "Stream/Input/Audio"}, {"node.name", "a.recorder"}, {"audio.channels", "2"}}),
    };
    graph.ports = {makePort(90, 49, PortDirection::output, "FL"),
                   makePort(91, 41, PortDirection::input, "FL")};

    std::vector<Device> devices = AudioDevices::inputDevices(graph);

    std::vector<Device> expected = {
        {40, "alsa.mic", "Built-in Mic"},
        {42, "usb.mic", "USB"},
        {46, "virtual.mic", "virtual.mic"},
        {48, "my.org.mavolin.MAVOLIN.tap.x", "my.org.mavolin.MAVOLIN.tap.x"},
        {49, "duplex", "duplex"},
        {50, "positions", "positions"},
    };
    EXPECT_EQ(devices, expected);
}

TEST(AudioDevicesTest, FailedEnumerationAndMissingDefaultGiveNothing) {
    testing::FakeAudioServer server;
    AudioGraph graph;
    graph.nodes = {source(40, {{"node.name", "mic"}})};
    server.setGraph(graph);

    EXPECT_EQ(AudioDevices::defaultInputDevice(server), std::nullopt); // no default named
    EXPECT_EQ(AudioDevices::defaultInputUID(server), std::nullopt);

    graph.defaultSourceName = "gone.mic"; // names a node that is not there
    server.setGraph(graph);
    EXPECT_EQ(AudioDevices::defaultInputDevice(server), std::nullopt);
    EXPECT_EQ(AudioDevices::defaultInputUID(server), std::nullopt);

    server.setUnreachable(true);
    EXPECT_TRUE(AudioDevices::inputDevices(server).empty());
    EXPECT_EQ(AudioDevices::deviceID("mic", server), std::nullopt);
    EXPECT_EQ(AudioDevices::defaultInputUID(server), std::nullopt);
}

TEST(AudioDevicesTest, DefaultInputIsTheNodeTheMetadataNames) {
    testing::FakeAudioServer server;
    AudioGraph graph;
    // The default need not pass the device filters.
    graph.nodes = {source(40, {{"node.name", "mic"}}),
                   source(41, {{"node.name", "org.mavolin.MAVOLIN.tap.9"}})};
    graph.defaultSourceName = "org.mavolin.MAVOLIN.tap.9";
    server.setGraph(graph);

    EXPECT_EQ(AudioDevices::defaultInputDevice(server), 41u);
    EXPECT_EQ(AudioDevices::defaultInputUID(server), "org.mavolin.MAVOLIN.tap.9");
}

TEST(AudioDevicesTest, DeviceIdEnumeratesAfreshOnEveryCall) {
    testing::FakeAudioServer server;
    AudioGraph graph;
    graph.nodes = {source(40, {{"node.name", "usb.mic"}})};
    server.setGraph(graph);
    EXPECT_EQ(AudioDevices::deviceID("usb.mic", server), 40u);
    EXPECT_EQ(AudioDevices::deviceID("USB.MIC", server), std::nullopt); // exact comparison

    graph.nodes = {source(57, {{"node.name", "usb.mic"}})}; // replugged under a new id
    server.setGraph(graph);
    EXPECT_EQ(AudioDevices::deviceID("usb.mic", server), 57u);

    graph.nodes = {makeNode(57, {{"media.class", "Audio/Sink"}, {"node.name", "usb.mic"}})};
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
            onMainThread = onMainThread && QThread::currentThread() == app.thread();
        },
        server);

    std::thread serverThread([&] {
        server.notify(GraphChange::devices);
        server.notify(GraphChange::defaults);
        server.notify(GraphChange::streams | GraphChange::ports); // not about devices
    });
    serverThread.join();
    EXPECT_EQ(calls, 0); // nothing runs until the main thread's loop does
    QCoreApplication::processEvents();

    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(onMainThread);
}

} // namespace
} // namespace mavolin
