// A test "application": plays a sine tone through PipeWire with a chosen
// identity, optionally into the virtual microphone, and can pause, resume and
// re-create its stream on a schedule or on a signal.
//
//   mavolin_tone_player [options]
//     --frequency HZ        tone frequency (default 440)
//     --amplitude A         peak level, 0..1 (default 0.5)
//     --channels N          1, 2 or 6 (5.1: FL FR FC LFE RL RR; default 2)
//     --channel-frequencies F1,F2,...
//                           one frequency per channel instead of --frequency
//     --name NAME           application.name
//     --app-id ID           application.id
//     --binary NAME         application.process.binary
//     --identity-on WHERE   "stream" (default) or "context": where the three
//                           keys above are set
//     --mic NODE            feed the source node named NODE (its input ports)
//                           instead of playing to the default sink
//     --target SINK         play to the sink whose node.name is SINK
//     --api pulse           play through libpulse (the PulseAudio API, as
//                           browsers do) instead of natively; its context
//                           carries --name, --app-id and --binary. Of the
//                           schedule options below it takes --seconds,
//                           --delay, --restart-after and --gap; SIGUSR2
//                           re-creates its stream there too.
//     --child ARG...        also start a copy of this program with ARG... (all
//                           remaining arguments), as a browser starts its
//                           audio helper; its output lines come through ours
//     --child-binary PATH   start PATH as the child instead of a copy of us
//     --child-on-hup        start the child on SIGHUP, not at once
//     --no-stream           play nothing ("ready node=0" at once), as a
//                           browser's main process that leaves the sound to
//                           its helper
//     --seconds S           exit after S seconds (default: run until SIGTERM)
//     --delay S             wait S seconds before connecting at all
//     --pause-after S       deactivate the stream S seconds after it first
//                           plays ...
//     --resume-after S      ... and activate it again S seconds after that
//     --restart-after S     destroy the stream S seconds after it first plays
//                           (with --api pulse: after connecting) and
//                           create a new one (new node) after --gap seconds
//     --gap S               (default 0.2)
//   SIGUSR1 toggles the stream between active and inactive; SIGUSR2
//   re-creates it. Prints "ready node=<id>" once the stream plays (its ports
//   linked, with --mic by us; through libpulse: once the server made the
//   stream), "paused", "resumed" and "restarted node=<id>" as they happen.

#include <pipewire/pipewire.h>
#include <pulse/pulseaudio.h>
#include <spa/param/audio/format-utils.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Options {
    double frequency = 440.0;
    std::vector<double> channelFrequencies; // one per channel when given
    double amplitude = 0.5;
    uint32_t channels = 2;
    std::string name, appId, binary;
    bool identityOnContext = false;
    std::string mic;
    std::string target;
    bool pulse = false;
    bool noStream = false;
    bool childOnHup = false;
    std::string childBinary;
    std::vector<std::string> child;
    double delay = 0;
    double seconds = -1, pauseAfter = -1, resumeAfter = -1, restartAfter = -1, gap = 0.2;
};

struct Player {
    Options options;
    pw_main_loop* mainLoop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreHook{};
    pw_registry* registry = nullptr;
    spa_hook registryHook{};
    pw_stream* stream = nullptr;
    spa_hook streamHook{};
    std::vector<pw_proxy*> links;
    std::vector<double> phases; // one per channel
    uint32_t rate = 48000;
    bool active = true;
    bool announced = false;
    int generation = 0;
    uint32_t micNode = SPA_ID_INVALID;
    std::vector<std::pair<uint32_t, std::string>> micInputPorts; // id, channel
    std::vector<std::pair<uint32_t, uint32_t>> ourOutputPorts;   // id, node
    spa_source* linkRetry = nullptr;
};

void fail(const char* what) {
    std::fprintf(stderr, "tone_player: %s\n", what);
    std::exit(2);
}

double seconds(const char* text) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (!end || *end || value < 0)
        fail("bad number");
    return value;
}

// Interleaved frames of the tone, each channel at its own frequency.
void fillTone(const Options& o, std::vector<double>& phases, uint32_t rate, float* out, uint32_t frames) {
    phases.resize(o.channels, 0.0);
    for (uint32_t c = 0; c < o.channels; ++c) {
        double frequency = o.channelFrequencies.empty() ? o.frequency : o.channelFrequencies[c];
        double step = 2.0 * M_PI * frequency / rate;
        double phase = phases[c];
        for (uint32_t f = 0; f < frames; ++f) {
            out[f * o.channels + c] = float(o.amplitude * std::sin(phase));
            phase += step;
            if (phase > 2.0 * M_PI)
                phase -= 2.0 * M_PI;
        }
        phases[c] = phase;
    }
}

void onProcess(void* data) {
    auto* p = static_cast<Player*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream);
    if (!buffer)
        return;
    spa_data& d = buffer->buffer->datas[0];
    if (!d.data)
        return;
    uint32_t stride = sizeof(float) * p->options.channels;
    uint32_t frames = d.maxsize / stride;
    if (buffer->requested)
        frames = std::min<uint32_t>(frames, buffer->requested);
    fillTone(p->options, p->phases, p->rate, static_cast<float*>(d.data), frames);
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(stride);
    d.chunk->size = frames * stride;
    pw_stream_queue_buffer(p->stream, buffer);
}

void scheduleAfterPlaying(Player* p);

void announce(Player* p) {
    if (p->announced || !p->stream)
        return;
    uint32_t node = pw_stream_get_node_id(p->stream);
    if (node == SPA_ID_INVALID)
        return;
    if (!p->options.mic.empty() && p->links.empty())
        return;
    // The node exists before the session manager gives it ports and links
    // it: until the stream plays, a capture would find nothing to link.
    if (pw_stream_get_state(p->stream, nullptr) != PW_STREAM_STATE_STREAMING)
        return;
    p->announced = true;
    if (p->generation == 0)
        scheduleAfterPlaying(p);
    std::printf("%s node=%u\n", p->generation == 0 ? "ready" : "restarted", node);
    std::fflush(stdout);
}

// Links our output ports to the microphone's input ports; the ports of both
// appear a little after the nodes, so this runs again until it succeeds.
void tryLink(Player* p) {
    if (p->options.mic.empty() || !p->stream || !p->links.empty())
        return;
    uint32_t node = pw_stream_get_node_id(p->stream);
    if (node == SPA_ID_INVALID || p->micNode == SPA_ID_INVALID || p->micInputPorts.empty())
        return;
    std::vector<uint32_t> ours;
    for (auto& [port, owner] : p->ourOutputPorts)
        if (owner == node)
            ours.push_back(port);
    if (ours.size() < p->options.channels)
        return;
    for (size_t i = 0; i < p->micInputPorts.size(); ++i) {
        uint32_t outPort = ours[std::min(i, ours.size() - 1)];
        pw_properties* props = pw_properties_new(nullptr, nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", node);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", p->micNode);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", p->micInputPorts[i].first);
        pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
        auto* link = static_cast<pw_proxy*>(pw_core_create_object(
            p->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (link)
            p->links.push_back(link);
    }
    announce(p);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* p = static_cast<Player*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "tone_player: stream error: %s\n", error ? error : "");
        pw_main_loop_quit(p->mainLoop);
        return;
    }
    tryLink(p);
    announce(p);
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* p = static_cast<Player*>(data);
    if (id != SPA_PARAM_Format || !param)
        return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) >= 0 && info.rate > 0)
        p->rate = info.rate;
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    return e;
}();

void setIdentity(pw_properties* props, const Options& o) {
    if (!o.name.empty())
        pw_properties_set(props, PW_KEY_APP_NAME, o.name.c_str());
    if (!o.appId.empty())
        pw_properties_set(props, PW_KEY_APP_ID, o.appId.c_str());
    if (!o.binary.empty())
        pw_properties_set(props, PW_KEY_APP_PROCESS_BINARY, o.binary.c_str());
}

void createStream(Player* p) {
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                          "Music", PW_KEY_NODE_NAME, "mavolin-tone", nullptr);
    if (!p->options.identityOnContext)
        setIdentity(props, p->options);
    if (!p->options.target.empty())
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, p->options.target.c_str());
    p->stream = pw_stream_new(p->core, "tone", props);
    if (!p->stream)
        fail("cannot create the stream");
    spa_zero(p->streamHook);
    pw_stream_add_listener(p->stream, &p->streamHook, &kStreamEvents, p);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = p->options.channels;
    info.rate = 48000;
    if (p->options.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        static constexpr spa_audio_channel surround[] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR,
                                                         SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
                                                         SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR};
        for (uint32_t c = 0; c < p->options.channels; ++c)
            info.position[c] = surround[c];
    }
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    uint32_t flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;
    if (p->options.mic.empty())
        flags |= PW_STREAM_FLAG_AUTOCONNECT;
    if (pw_stream_connect(p->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, pw_stream_flags(flags), params, 1) < 0)
        fail("cannot connect the stream");
    p->active = true;
    p->announced = false;
}

void destroyStream(Player* p) {
    for (pw_proxy* link : p->links)
        pw_proxy_destroy(link);
    p->links.clear();
    if (p->stream) {
        spa_hook_remove(&p->streamHook);
        pw_stream_destroy(p->stream);
    }
    p->stream = nullptr;
}

void setActive(Player* p, bool active) {
    if (!p->stream || p->active == active)
        return;
    p->active = active;
    pw_stream_set_active(p->stream, active);
    std::printf("%s\n", active ? "resumed" : "paused");
    std::fflush(stdout);
}

void restart(Player* p) {
    destroyStream(p);
    ++p->generation;
    createStream(p);
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto* p = static_cast<Player*>(data);
    if (!props)
        return;
    if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        if (name && p->options.mic == name)
            p->micNode = id;
    } else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const char* nodeText = spa_dict_lookup(props, PW_KEY_NODE_ID);
        const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
        const char* channel = spa_dict_lookup(props, PW_KEY_AUDIO_CHANNEL);
        if (!nodeText || !direction)
            return;
        uint32_t node = uint32_t(std::strtoul(nodeText, nullptr, 10));
        if (node == p->micNode && strcmp(direction, "in") == 0)
            p->micInputPorts.emplace_back(id, channel ? channel : "");
        else if (strcmp(direction, "out") == 0)
            p->ourOutputPorts.emplace_back(id, node);
    }
    tryLink(p);
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = onGlobal;
    return e;
}();

struct Timer {
    Player* player;
    void (*action)(Player*);
};

void onTimer(void* data, uint64_t) {
    auto* t = static_cast<Timer*>(data);
    t->action(t->player);
}

void addTimer(Player* p, double afterSeconds, void (*action)(Player*)) {
    if (afterSeconds < 0)
        return;
    auto* timer = new Timer{p, action}; // lives until exit
    spa_source* source = pw_loop_add_timer(pw_main_loop_get_loop(p->mainLoop), onTimer, timer);
    timespec value{time_t(afterSeconds), long((afterSeconds - double(time_t(afterSeconds))) * 1e9)};
    if (value.tv_sec == 0 && value.tv_nsec == 0)
        value.tv_nsec = 1;
    pw_loop_update_timer(pw_main_loop_get_loop(p->mainLoop), source, &value, nullptr, false);
}

// Counted from the first time the stream plays: a pause before that would
// leave a stream that never played.
void scheduleAfterPlaying(Player* p) {
    const Options& o = p->options;
    addTimer(p, o.pauseAfter, [](Player* player) { setActive(player, false); });
    if (o.pauseAfter >= 0 && o.resumeAfter >= 0)
        addTimer(p, o.pauseAfter + o.resumeAfter, [](Player* player) { setActive(player, true); });
    addTimer(p, o.restartAfter, [](Player* player) { destroyStream(player); });
    if (o.restartAfter >= 0)
        addTimer(p, o.restartAfter + o.gap, [](Player* player) {
            ++player->generation;
            createStream(player);
        });
}

void onSignal(void* data, int signal) {
    auto* p = static_cast<Player*>(data);
    if (signal == SIGUSR1)
        setActive(p, !p->active);
    else if (signal == SIGUSR2)
        restart(p);
    else
        pw_main_loop_quit(p->mainLoop);
}

// ---- the PulseAudio API ------------------------------------------------------

struct PulsePlayer {
    const Options* options = nullptr;
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::vector<double> phases;
    std::vector<float> scratch;
    int generation = 0;
};

void createPulseStream(PulsePlayer* p);

void pulseFail(PulsePlayer* p, const char* what) {
    std::fprintf(stderr, "tone_player: %s: %s\n", what, pa_strerror(pa_context_errno(p->context)));
    std::exit(2);
}

void onPulseWrite(pa_stream* stream, size_t bytes, void* data) {
    auto* p = static_cast<PulsePlayer*>(data);
    const uint32_t stride = uint32_t(sizeof(float)) * p->options->channels;
    auto frames = uint32_t(bytes / stride);
    p->scratch.resize(size_t(frames) * p->options->channels);
    fillTone(*p->options, p->phases, 48000, p->scratch.data(), frames);
    pa_stream_write(stream, p->scratch.data(), size_t(frames) * stride, nullptr, 0, PA_SEEK_RELATIVE);
}

void onPulseStreamState(pa_stream* stream, void* data) {
    auto* p = static_cast<PulsePlayer*>(data);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        // pipewire-pulse numbers a sink input by its node's id.
        std::printf("%s node=%u\n", p->generation == 0 ? "ready" : "restarted", pa_stream_get_index(stream));
        std::fflush(stdout);
        break;
    case PA_STREAM_FAILED:
        pulseFail(p, "stream failed");
        break;
    default:
        break;
    }
}

void createPulseStream(PulsePlayer* p) {
    {
        pa_context* context = p->context;
        const Options& o = *p->options;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, uint8_t(o.channels)};
        pa_channel_map map;
        pa_channel_map_init_auto(&map, o.channels, PA_CHANNEL_MAP_DEFAULT);
        if (o.channels == 6) {
            // The native order, so --channel-frequencies means the same in both APIs.
            static constexpr pa_channel_position_t surround[] = {
                PA_CHANNEL_POSITION_FRONT_LEFT,   PA_CHANNEL_POSITION_FRONT_RIGHT,
                PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE,
                PA_CHANNEL_POSITION_REAR_LEFT,    PA_CHANNEL_POSITION_REAR_RIGHT};
            for (int c = 0; c < 6; ++c)
                map.map[c] = surround[c];
        }
        p->stream = pa_stream_new(context, "tone", &spec, &map);
        if (!p->stream)
            pulseFail(p, "cannot create the stream");
        pa_stream_set_state_callback(p->stream, onPulseStreamState, p);
        pa_stream_set_write_callback(p->stream, onPulseWrite, p);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        // 200 ms: no underrun on a busy test machine (a gap would read as noise).
        attr.tlength = uint32_t(pa_usec_to_bytes(200000, &spec));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        if (pa_stream_connect_playback(p->stream, o.target.empty() ? nullptr : o.target.c_str(), &attr,
                                       PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
            pulseFail(p, "cannot connect the stream");
    }
}

void destroyPulseStream(PulsePlayer* p) {
    if (!p->stream)
        return;
    pa_stream_set_state_callback(p->stream, nullptr, nullptr);
    pa_stream_set_write_callback(p->stream, nullptr, nullptr);
    pa_stream_disconnect(p->stream);
    pa_stream_unref(p->stream);
    p->stream = nullptr;
}

void onPulseRecreate(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* p = static_cast<PulsePlayer*>(data);
    ++p->generation;
    createPulseStream(p);
}

// Ends the stream now and makes a new one (a new sink input) after --gap.
void restartPulseStream(PulsePlayer* p) {
    destroyPulseStream(p);
    pa_mainloop_api* api = pa_mainloop_get_api(p->loop);
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(p->options->gap * 1e6));
    api->time_new(api, &when, onPulseRecreate, p);
}

void onPulseRestart(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    restartPulseStream(static_cast<PulsePlayer*>(data));
}

void onPulseContextState(pa_context* context, void* data) {
    auto* p = static_cast<PulsePlayer*>(data);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        createPulseStream(p);
        const Options& o = *p->options;
        if (o.restartAfter >= 0) {
            pa_mainloop_api* api = pa_mainloop_get_api(p->loop);
            struct timeval when;
            pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(o.restartAfter * 1e6));
            api->time_new(api, &when, onPulseRestart, p);
        }
        break;
    }
    case PA_CONTEXT_FAILED:
        pulseFail(p, "cannot connect to the PulseAudio server");
        break;
    default:
        break;
    }
}

void onPulseSignal(pa_mainloop_api*, pa_signal_event*, int signal, void* data) {
    auto* p = static_cast<PulsePlayer*>(data);
    if (signal == SIGUSR2)
        restartPulseStream(p);
    else
        pa_mainloop_quit(p->loop, 0);
}

void onPulseTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    pa_mainloop_quit(static_cast<PulsePlayer*>(data)->loop, 0);
}

int runPulse(const Options& o) {
    PulsePlayer p;
    p.options = &o;
    p.loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(p.loop);
    pa_signal_init(api);
    pa_signal_new(SIGTERM, onPulseSignal, &p);
    pa_signal_new(SIGINT, onPulseSignal, &p);
    pa_signal_new(SIGUSR2, onPulseSignal, &p);
    // libpulse fills in application.name from the program name and the
    // process keys itself; ours override them, as an application's do.
    pa_proplist* props = pa_proplist_new();
    if (!o.name.empty())
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, o.name.c_str());
    if (!o.appId.empty())
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, o.appId.c_str());
    if (!o.binary.empty())
        pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_BINARY, o.binary.c_str());
    p.context = pa_context_new_with_proplist(api, o.name.empty() ? nullptr : o.name.c_str(), props);
    pa_proplist_free(props);
    if (!p.context)
        fail("cannot create a PulseAudio context");
    pa_context_set_state_callback(p.context, onPulseContextState, &p);
    if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        pulseFail(&p, "cannot connect to the PulseAudio server");
    if (o.seconds >= 0) {
        struct timeval when;
        pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(o.seconds * 1e6));
        api->time_new(api, &when, onPulseTimer, &p);
    }
    int result = 0;
    pa_mainloop_run(p.loop, &result);
    destroyPulseStream(&p);
    pa_context_disconnect(p.context);
    pa_context_unref(p.context);
    pa_signal_done();
    pa_mainloop_free(p.loop);
    return 0;
}

// Starts the helper process; it is ended with us.
pid_t startChild(const std::vector<std::string>& args, const std::string& binary) {
    std::vector<std::string> argv{"/proc/self/exe", "--die-with-parent"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    // Our own copy of the binary, under whatever name it was started.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        fail("cannot find our own binary");
    self[n] = 0;
    // Signals blocked for our loop would stay blocked in the child.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int status =
        posix_spawn(&pid, binary.empty() ? self : binary.c_str(), nullptr, &attributes, raw.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (status != 0)
        fail("cannot start the child");
    return pid;
}

} // namespace

int main(int argc, char** argv) {
    Player player;
    Options& o = player.options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc)
                fail(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--frequency")
            o.frequency = seconds(next());
        else if (arg == "--amplitude")
            o.amplitude = seconds(next());
        else if (arg == "--channels")
            o.channels = uint32_t(seconds(next()));
        else if (arg == "--channel-frequencies") {
            std::string list = next();
            for (size_t start = 0; start <= list.size();) {
                size_t comma = std::min(list.find(',', start), list.size());
                o.channelFrequencies.push_back(seconds(list.substr(start, comma - start).c_str()));
                start = comma + 1;
            }
        } else if (arg == "--target")
            o.target = next();
        else if (arg == "--api") {
            std::string api = next();
            if (api != "pulse" && api != "native")
                fail("--api takes pulse or native");
            o.pulse = api == "pulse";
        } else if (arg == "--no-stream") {
            o.noStream = true;
        } else if (arg == "--child-on-hup") {
            o.childOnHup = true;
        } else if (arg == "--child-binary") {
            o.childBinary = next();
        } else if (arg == "--die-with-parent") {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
        } else if (arg == "--child") {
            o.child.assign(argv + i + 1, argv + argc);
            if (o.child.empty())
                fail("--child needs arguments");
            break;
        } else if (arg == "--name")
            o.name = next();
        else if (arg == "--app-id")
            o.appId = next();
        else if (arg == "--binary")
            o.binary = next();
        else if (arg == "--identity-on") {
            std::string where = next();
            if (where != "stream" && where != "context")
                fail("--identity-on takes stream or context");
            o.identityOnContext = where == "context";
        } else if (arg == "--mic")
            o.mic = next();
        else if (arg == "--seconds")
            o.seconds = seconds(next());
        else if (arg == "--delay")
            o.delay = seconds(next());
        else if (arg == "--pause-after")
            o.pauseAfter = seconds(next());
        else if (arg == "--resume-after")
            o.resumeAfter = seconds(next());
        else if (arg == "--restart-after")
            o.restartAfter = seconds(next());
        else if (arg == "--gap")
            o.gap = seconds(next());
        else
            fail(("unknown option " + arg).c_str());
    }
    if (o.channels != 1 && o.channels != 2 && o.channels != 6)
        fail("--channels takes 1, 2 or 6");
    if (!o.channelFrequencies.empty() && o.channelFrequencies.size() != o.channels)
        fail("--channel-frequencies needs one frequency per channel");

    if (o.delay > 0)
        usleep(useconds_t(o.delay * 1e6));
    pid_t child = o.child.empty() || o.childOnHup ? -1 : startChild(o.child, o.childBinary);
    auto endChild = [&child] {
        if (child > 0) {
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
    };
    if (o.noStream || o.childOnHup) {
        // Only this thread takes the signals from here on.
        sigset_t waited;
        sigemptyset(&waited);
        sigaddset(&waited, SIGHUP);
        if (o.noStream) {
            sigaddset(&waited, SIGINT);
            sigaddset(&waited, SIGTERM);
        }
        pthread_sigmask(SIG_BLOCK, &waited, nullptr);
        if (o.noStream) {
            std::printf("ready node=0\n");
            std::fflush(stdout);
            for (int sig = 0; sigwait(&waited, &sig) == 0 && sig == SIGHUP;)
                if (child <= 0 && !o.child.empty())
                    child = startChild(o.child, o.childBinary);
            endChild();
            return 0;
        }
        // Playing, and the child on SIGHUP: a thread of ours waits for it.
        static pid_t* childSlot = &child;
        static const Options* options = &o;
        pthread_t waiter;
        pthread_create(
            &waiter, nullptr,
            [](void*) -> void* {
                sigset_t hup;
                sigemptyset(&hup);
                sigaddset(&hup, SIGHUP);
                for (int sig = 0; sigwait(&hup, &sig) == 0;)
                    if (*childSlot <= 0)
                        *childSlot = startChild(options->child, options->childBinary);
                return nullptr;
            },
            nullptr);
        pthread_detach(waiter);
    }
    if (o.pulse) {
        sigset_t pulseSignals;
        sigemptyset(&pulseSignals);
        sigaddset(&pulseSignals, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pulseSignals, nullptr);
        int status = runPulse(o);
        endChild();
        return status;
    }

    // Blocked in every thread (the server's threads start later and inherit
    // this), so the signals reach the main loop's signal sources only.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&signals, sig);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    pw_init(&argc, &argv);
    player.mainLoop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(player.mainLoop);
    pw_properties* contextProps = pw_properties_new(nullptr, nullptr);
    if (o.identityOnContext)
        setIdentity(contextProps, o);
    player.context = pw_context_new(loop, contextProps, 0);
    if (!player.context)
        fail("cannot create a context");
    player.core = pw_context_connect(player.context, nullptr, 0);
    if (!player.core)
        fail("cannot connect to PipeWire");
    player.registry = pw_core_get_registry(player.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(player.registry, &player.registryHook, &kRegistryEvents, &player);
    pw_loop_add_signal(loop, SIGINT, onSignal, &player);
    pw_loop_add_signal(loop, SIGTERM, onSignal, &player);
    pw_loop_add_signal(loop, SIGUSR1, onSignal, &player);
    pw_loop_add_signal(loop, SIGUSR2, onSignal, &player);

    createStream(&player);
    addTimer(&player, o.seconds, [](Player* p) { pw_main_loop_quit(p->mainLoop); });

    pw_main_loop_run(player.mainLoop);

    endChild();
    destroyStream(&player);
    spa_hook_remove(&player.registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(player.registry));
    pw_core_disconnect(player.core);
    pw_context_destroy(player.context);
    pw_main_loop_destroy(player.mainLoop);
    pw_deinit();
    return 0;
}
