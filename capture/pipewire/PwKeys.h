/*
 * Gathers the strings that the listing and the tap exchange with PipeWire, as compile-time views
 * that every including file shares as one object. The listing code reads properties with them and
 * compares media classes against them; the tap turns them into std::string to fill the properties
 * and channel positions of its node. Spelling and case matter, because the comparisons are exact:
 * a wrong key still compiles and simply finds no property.
 */
#pragma once

#include <string_view>

// PipeWire property keys, values and media classes that MAVOLIN reads or sets.
namespace mavolin::pw {

// Object identity
inline constexpr std::string_view kObjectSerial = "object.serial";
// Decides whether an object outlives the client that created it; with "false" a link goes away
// when its creator disconnects.
inline constexpr std::string_view kObjectLinger = "object.linger";

// Nodes
inline constexpr std::string_view kMediaClass = "media.class";
inline constexpr std::string_view kMediaType = "media.type";
inline constexpr std::string_view kMediaCategory = "media.category";
inline constexpr std::string_view kMediaRole = "media.role";
inline constexpr std::string_view kNodeName = "node.name";
inline constexpr std::string_view kNodeDescription = "node.description";
inline constexpr std::string_view kNodeNick = "node.nick";
inline constexpr std::string_view kNodeAutoconnect = "node.autoconnect";
// The value may be either a node's name or its object.serial.
inline constexpr std::string_view kTargetObject = "target.object";
inline constexpr std::string_view kNodeAlwaysProcess = "node.always-process";
inline constexpr std::string_view kNodeDontReconnect = "node.dont-reconnect";
inline constexpr std::string_view kClientId = "client.id";
inline constexpr std::string_view kAudioChannels = "audio.channels";
inline constexpr std::string_view kAudioPosition = "audio.position";
inline constexpr std::string_view kAudioRate = "audio.rate";
inline constexpr std::string_view kNodeLatency = "node.latency";
// The tap sets this only when its request names a group, so an empty group leaves the property out
// altogether.
inline constexpr std::string_view kNodeGroup = "node.group";

// Ports
inline constexpr std::string_view kNodeId = "node.id";
inline constexpr std::string_view kPortName = "port.name";
inline constexpr std::string_view kPortDirection = "port.direction";
inline constexpr std::string_view kPortMonitor = "port.monitor";
inline constexpr std::string_view kAudioChannel = "audio.channel";
inline constexpr std::string_view kFormatDsp = "format.dsp";
// A value for format.dsp, not a key; the server compares the text, so it must stay exactly as
// written.
inline constexpr std::string_view kFormatDspAudio = "32 bit float mono audio";

// Links
inline constexpr std::string_view kLinkFactory = "link-factory";
inline constexpr std::string_view kLinkOutputNode = "link.output.node";
inline constexpr std::string_view kLinkOutputPort = "link.output.port";
inline constexpr std::string_view kLinkInputNode = "link.input.node";
inline constexpr std::string_view kLinkInputPort = "link.input.port";

// Application identity, on stream nodes and on client objects
inline constexpr std::string_view kAppName = "application.name";
inline constexpr std::string_view kAppId = "application.id";
inline constexpr std::string_view kAppProcessId = "application.process.id";
inline constexpr std::string_view kAppProcessBinary = "application.process.binary";
inline constexpr std::string_view kPortalAppId = "pipewire.access.portal.app_id";
inline constexpr std::string_view kSecPid = "pipewire.sec.pid";
// "pipewire-pulse" on the clients (and streams) of PulseAudio-API applications
inline constexpr std::string_view kClientApi = "client.api";
inline constexpr std::string_view kClientApiPulse = "pipewire-pulse";
// "flatpak" on sandboxed clients
inline constexpr std::string_view kAccess = "pipewire.access";
inline constexpr std::string_view kClientAccess = "client.access";

// Metadata
inline constexpr std::string_view kMetadataName = "metadata.name";
// The value of metadata.name on the metadata object that holds the two default keys below.
inline constexpr std::string_view kDefaultMetadata = "default";
inline constexpr std::string_view kDefaultAudioSource = "default.audio.source";
inline constexpr std::string_view kDefaultAudioSink = "default.audio.sink";

// Media classes
inline constexpr std::string_view kClassAudioSource = "Audio/Source";
// Needs its own constant because media classes are compared whole: "Audio/Source" does not match
// this one as a prefix.
inline constexpr std::string_view kClassAudioSourceVirtual = "Audio/Source/Virtual";
inline constexpr std::string_view kClassAudioDuplex = "Audio/Duplex";
inline constexpr std::string_view kClassAudioSink = "Audio/Sink";
inline constexpr std::string_view kClassStreamOutputAudio = "Stream/Output/Audio";
inline constexpr std::string_view kClassStreamInputAudio = "Stream/Input/Audio";

// Channel positions
inline constexpr std::string_view kChannelMono = "MONO";
// The tap makes no links until its input ports for both FL and FR are in the graph.
inline constexpr std::string_view kChannelFL = "FL";
inline constexpr std::string_view kChannelFR = "FR";

} // namespace mavolin::pw
