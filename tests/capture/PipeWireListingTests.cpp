// The PipeWire backend's typed listing: what it reads from nodes, ports,
// clients and metadata, and which changes it reports.
#include "capture/pipewire/PwListing.h"

#include <gtest/gtest.h>

namespace mavolin::pw {
namespace {

// Builds raw graphs by hand and checks the functions that read them, with no sound server
// involved. identityFacts() is given one node and its client, typedGraph() a whole RawGraph and a
// process id, and changesBetween() two graphs that typedGraph() has produced. rawNode() and
// rawPort() supply the objects, with the node's id reused as its serial. The tests share no state,
// so they can run in any order.
GraphNode rawNode(uint32_t id, PropertyMap properties, NodeState state = NodeState::idle) {
    GraphNode node;
    node.id = id;
    node.serial = id;
    node.state = state;
    node.properties = std::move(properties);
    return node;
}

// A port belongs to its node through nodeId alone, so that number has to match the id given to
// rawNode().
GraphPort rawPort(uint32_t id, uint32_t nodeId, PortDirection direction, std::string channel,
                  bool monitor = false) {
    GraphPort port;
    port.id = id;
    port.nodeId = nodeId;
    port.direction = direction;
    port.channel = std::move(channel);
    port.monitor = monitor;
    return port;
}

TEST(PipeWireListingTest, IdentityFactsComeFromTheNodeElseItsClient) {
    GraphNode node;
    // Only the application id is set on both objects. The node wins that key while the pid and
    // binary still come from the client, so the fallback works key by key and not object by
    // object.
    node.properties = {{"application.id", "org.on.Node"}};
    GraphClient client;
    client.properties = {{"application.id", "org.on.Client"},
                         {"application.process.id", "4242"},
                         {"application.process.binary", "client-bin"}};

    ProcessIdentityFacts facts = identityFacts(node, &client);

    EXPECT_EQ(facts.applicationId, "org.on.Node");
    EXPECT_EQ(facts.pid, 4242);
    EXPECT_EQ(facts.processBinary, "client-bin");
    // This node has no process properties of its own, so without a client no pid is known, which
    // is reported as -1.
    EXPECT_EQ(identityFacts(node, nullptr).pid, -1);
}

// Client properties as PipeWire 0.3.65 and pipewire-pulse set them.
TEST(PipeWireListingTest, ThePidIsTheHostPidOfTheApplicationNeverOfPipewirePulse) {
    struct Case {
        const char* what;
        PropertyMap node;
        PropertyMap client;
        int32_t pid;
        std::string portalAppId;
    };
    // For a native client the pid the server saw wins: 5100 is taken over the declared 2. For a
    // PulseAudio client that value, 900, belongs to pipewire-pulse, so the declared 4200 is used,
    // or -1 if nothing was declared. With a Flatpak marker neither number is usable and the answer
    // is -1; the last row shows that client.access alone is enough of a marker.
    const Case cases[] = {
        {"native client", {}, {{"application.process.id", "4100"}, {"pipewire.sec.pid", "4100"}}, 4100, ""},
        {"native client in a sandbox: its own pid counts in the sandbox",
         {},
         {{"application.process.id", "2"},
          {"pipewire.sec.pid", "5100"},
          {"pipewire.access.portal.app_id", "org.example.Chat"}},
         5100,
         "org.example.Chat"},
        {"PulseAudio client: the peer is pipewire-pulse",
         {{"application.process.id", "4200"}, {"client.api", "pipewire-pulse"}},
         {{"application.process.id", "4200"}, {"pipewire.sec.pid", "900"}, {"client.api", "pipewire-pulse"}},
         4200,
         ""},
        {"PulseAudio client without a declared pid",
         {},
         {{"pipewire.sec.pid", "900"}, {"client.api", "pipewire-pulse"}},
         -1,
         ""},
        {"PulseAudio client in a Flatpak: the declared pid is the sandbox's",
         {{"application.process.id", "2"}, {"pipewire.access.portal.app_id", "org.example.Browser"}},
         {{"pipewire.sec.pid", "900"}, {"client.api", "pipewire-pulse"}, {"pipewire.access", "flatpak"}},
         -1,
         "org.example.Browser"},
        {"PulseAudio client marked as Flatpak without an app id",
         {{"application.process.id", "2"}},
         {{"pipewire.sec.pid", "900"}, {"client.api", "pipewire-pulse"}, {"client.access", "flatpak"}},
         -1,
         ""},
    };
    for (const Case& c : cases) {
        GraphNode node;
        node.properties = c.node;
        GraphClient client;
        client.properties = c.client;
        ProcessIdentityFacts facts = identityFacts(node, &client);
        EXPECT_EQ(facts.pid, c.pid) << c.what;
        // The portal id is found on either object: the native sandbox row has it on the client,
        // the Flatpak row on the node.
        EXPECT_EQ(facts.portalAppId, c.portalAppId) << c.what;
    }
}

TEST(PipeWireListingTest, NodesAreTypedByMediaClassWithChannelsAndDescriptions) {
    RawGraph raw;
    raw.nodes = {
        rawNode(40, {{"media.class", "Audio/Source"},
                     {"node.name", "alsa.mic"},
                     {"node.description", "Built-in Mic"},
                     {"node.nick", "Mic"},
                     {"audio.channels", "1"},
                     {"audio.rate", "44100"}}),
        rawNode(41, {{"media.class", "Audio/Sink"}, {"node.name", "alsa.speakers"}}),
        rawNode(42, {{"media.class", "Audio/Source/Virtual"}, {"node.name", "usb.mic"}, {"node.nick", "USB"}}),
        rawNode(43, {{"media.class", "Audio/Duplex"}, {"node.name", "duplex"}}), // channels from its ports
        rawNode(44, {{"media.class", "Audio/Source"}, {"node.name", "positions"}, {"audio.position", "[ FL FR ]"}}),
        rawNode(45, {{"media.class", "Audio/Source/Virtual"}, {"node.name", "virtual"}}), // monitor ports only
        rawNode(46, {{"media.class", "Stream/Input/Audio"}, {"node.name", "org.mavolin.MAVOLIN.tap.1"}}),
        rawNode(47, {{"media.class", "Stream/Output/Audio"}, {"node.name", "player"}}),
        rawNode(48, {{"media.class", "Video/Source"}, {"node.name", "camera"}}),
    };
    // Node 43 has two plain ports and a monitor port, and counts 2 channels, because monitor ports
    // are left out beside plain ones. Node 45 has nothing but a monitor port, so that one counts
    // and gives 1.
    raw.ports = {rawPort(90, 43, PortDirection::output, "FL"), rawPort(91, 43, PortDirection::output, "FR"),
                 rawPort(92, 43, PortDirection::output, "FL", true), rawPort(93, 45, PortDirection::output, "MONO", true)};
    raw.defaultSourceName = "alsa.mic";
    raw.defaultSinkName = "alsa.speakers";

    const AudioGraph graph = typedGraph(raw, 1);

    struct Expected {
        NodeKind kind;
        std::string description;
        uint32_t channels;
        std::vector<std::string> positions;
        bool ours;
    };
    // Rows match raw.nodes by position. The description falls back from node.description to
    // node.nick to node.name, as "Built-in Mic", "USB" and "alsa.speakers" show. "[ FL FR ]"
    // yields 2 channels but no positions, since those are filled from ports; with neither property
    // nor port the count is 0.
    const Expected expected[] = {
        {NodeKind::inputDevice, "Built-in Mic", 1, {}, false},
        {NodeKind::sink, "alsa.speakers", 0, {}, false},
        {NodeKind::inputDevice, "USB", 0, {}, false},
        {NodeKind::inputDevice, "duplex", 2, {"FL", "FR"}, false},
        {NodeKind::inputDevice, "positions", 2, {}, false},
        {NodeKind::inputDevice, "virtual", 1, {"MONO"}, false},
        {NodeKind::recordingStream, "org.mavolin.MAVOLIN.tap.1", 0, {}, true},
        {NodeKind::applicationStream, "player", 0, {}, false},
        {NodeKind::other, "camera", 0, {}, false},
    };
    // Stops the test here on a mismatch, because the loop below indexes expected by the node's
    // place and would read past its end.
    ASSERT_EQ(graph.nodes.size(), std::size(expected));
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        const AudioNode& node = graph.nodes[i];
        EXPECT_EQ(node.kind, expected[i].kind) << node.name;
        EXPECT_EQ(node.description, expected[i].description) << node.name;
        EXPECT_EQ(node.channels, expected[i].channels) << node.name;
        EXPECT_EQ(node.positions, expected[i].positions) << node.name;
        EXPECT_EQ(node.ours, expected[i].ours) << node.name;
    }
    EXPECT_EQ(graph.nodes[0].rate, 44100u);
    EXPECT_EQ(graph.defaultInputName, "alsa.mic");
    EXPECT_EQ(graph.defaultOutputName, "alsa.speakers");
}

TEST(PipeWireListingTest, OwnAccessComesFromOurClient) {
    struct Case {
        std::optional<std::string> access;
        ServerAccess expected;
    };
    // A missing access property counts as unrestricted, just as "default" does.
    for (const Case& c : {Case{std::nullopt, ServerAccess::unrestricted}, Case{"unrestricted", ServerAccess::unrestricted},
                          Case{"default", ServerAccess::unrestricted}, Case{"flatpak", ServerAccess::restricted},
                          Case{"restricted", ServerAccess::restricted}}) {
        RawGraph raw;
        GraphClient other, own;
        // Comes first in the list and is restricted, so reading any client but the one whose
        // pipewire.sec.pid is 4321 would fail the unrestricted rows.
        other.properties = {{"pipewire.sec.pid", "1"}, {"pipewire.access", "flatpak"}};
        own.properties = {{"pipewire.sec.pid", "4321"}};
        if (c.access)
            own.properties.emplace("pipewire.access", *c.access);
        raw.clients = {other, own};
        EXPECT_EQ(typedGraph(raw, 4321).access, c.expected) << c.access.value_or("<none>");
    }
    // With no client of that pid the access is unknown, not assumed to be unrestricted.
    EXPECT_EQ(typedGraph(RawGraph{}, 4321).access, ServerAccess::unknown);
}

TEST(PipeWireListingTest, OnlyRealChangesAreReported) {
    RawGraph raw;
    // The edits below reach these nodes by index: 0 is the device, 1 the application's stream,
    // idle until an edit changes it.
    raw.nodes = {rawNode(40, {{"media.class", "Audio/Source"}, {"node.name", "mic"}}),
                 rawNode(50, {{"media.class", "Stream/Output/Audio"}, {"application.id", "org.a"}})};
    const AudioGraph before = typedGraph(raw, 1);
    // Without an earlier graph every kind of change is reported.
    EXPECT_EQ(changesBetween(nullptr, before),
              GraphChange::devices | GraphChange::defaults | GraphChange::applications | GraphChange::streamStates);
    EXPECT_EQ(changesBetween(&before, before), GraphChange::none);

    struct Case {
        const char* what;
        std::function<void(RawGraph&)> edit;
        GraphChange changes;
    };
    // A new application stream also brings a state, hence two flags, while a recording stream of
    // ours sets no applications flag. Changing the default to "mic" leaves the device list as it
    // was, so devices stays unset.
    const Case cases[] = {
        {"a stream starts playing", [](RawGraph& g) { g.nodes[1].state = NodeState::running; }, GraphChange::streamStates},
        {"an application launches",
         [](RawGraph& g) { g.nodes.push_back(rawNode(51, {{"media.class", "Stream/Output/Audio"}})); },
         GraphChange::applications | GraphChange::streamStates},
        {"a capture of ours comes",
         [](RawGraph& g) {
             g.nodes.push_back(rawNode(52, {{"media.class", "Stream/Input/Audio"}, {"node.name", "org.mavolin.MAVOLIN.microphone"}}));
         },
         GraphChange::streamStates},
        {"a device is renamed", [](RawGraph& g) { g.nodes[0].properties["node.description"] = "Mic"; }, GraphChange::devices},
        {"the default input changes", [](RawGraph& g) { g.defaultSourceName = "mic"; }, GraphChange::defaults},
        {"a port comes", [](RawGraph& g) { g.ports.push_back(rawPort(90, 50, PortDirection::output, "FL")); },
         GraphChange::none},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy, so changes do not pile up from row to row.
        RawGraph edited = raw;
        c.edit(edited);
        // Compares the whole set of flags, so a surplus flag fails as surely as a missing one.
        EXPECT_EQ(changesBetween(&before, typedGraph(edited, 1)), c.changes) << c.what;
    }
}

} // namespace
} // namespace mavolin::pw
