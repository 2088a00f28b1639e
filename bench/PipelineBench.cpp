// Encode cost of the recording pipeline (mixer push to finished file) per
// preset, next to the same encode done by the ffmpeg command-line tool in the
// same run, and the memory of a long take.
//
//   bench_pipeline --benchmark_filter=EncodeVsCli     # speed, with the CLI ratio
//   bench_pipeline --benchmark_filter=LongTake        # memory of a 120-minute take at each preset
//   bench_pipeline --benchmark_filter=CrashSafe       # fragmented against ordinary .m4a writing
#include "audio/AudioFileWriter.h"
#include "audio/StereoMixer.h"
#include "core/Allocator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace mavolin;

namespace {

constexpr int kRate = 48000;
constexpr std::uint32_t kBlockFrames = 480; // 10 ms, a typical capture callback

const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        char pattern[] = "/tmp/mavolin-bench-XXXXXX";
        return std::filesystem::path(::mkdtemp(pattern));
    }();
    return folder;
}

// Half-scale 440 Hz left, 660 Hz right, with a little noise so that the AAC
// encoder has something to work on beyond two pure lines.
struct Signal {
    std::vector<float> left, right;

    explicit Signal(double seconds) {
        const auto frames = static_cast<std::size_t>(seconds * kRate);
        left.resize(frames);
        right.resize(frames);
        std::uint32_t noise = 12345;
        for (std::size_t i = 0; i < frames; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const float n = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.02f;
            const double t = static_cast<double>(i) / kRate;
            left[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t)) + n;
            right[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 660 * t)) - n;
        }
    }
    double seconds() const { return static_cast<double>(left.size()) / kRate; }

    // The same samples as the CLI reads them: interleaved 32-bit float.
    std::filesystem::path writeRaw(const std::string& name = "signal.f32") const {
        const auto path = scratchFolder() / name;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < left.size(); ++i) {
            file.write(reinterpret_cast<const char*>(&left[i]), sizeof(float));
            file.write(reinterpret_cast<const char*>(&right[i]), sizeof(float));
        }
        return path;
    }
};

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Pushes the signal through an application-mode mixer into a writer, block by
// block as a capture would, and finishes the file.
void encodeWithPipeline(const Signal& signal, FormatPreset preset, const std::filesystem::path& path,
                        const std::function<void(std::size_t)>& everyBlock = {}) {
    std::filesystem::remove(path);
    auto writer = std::make_shared<AudioFileWriter>(path, preset, "Bench", "");
    StereoMixer mixer(StereoMixer::Mode::application, writer, std::make_shared<LevelMeter>());
    auto block = PcmBuffer::make(StereoMixer::stereoFormat(), kBlockFrames);
    for (std::size_t start = 0; start < signal.left.size(); start += kBlockFrames) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(kBlockFrames, signal.left.size() - start));
        std::copy_n(signal.left.data() + start, n, block->floatChannelData(0));
        std::copy_n(signal.right.data() + start, n, block->floatChannelData(1));
        block->setFrameLength(n);
        mixer.pushApplication(*block);
        if (everyBlock)
            everyBlock(start + n);
    }
    mixer.flush();
    writer->finish([](const std::optional<WriterError>& error) {
        if (error)
            std::fprintf(stderr, "bench: %s\n", error->description().c_str());
    });
}

// The command line that produces the same file from the raw signal.
std::vector<std::string> cliArguments(FormatPreset preset, const std::filesystem::path& raw,
                                      const std::filesystem::path& out) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-f",     "f32le",    "-ar",          "48000",     "-ac",
                                     "2",      "-i",       raw.string()};
    switch (preset) {
    case FormatPreset::voice:
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-ar", "44100"});
        break;
    case FormatPreset::music:
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "256k"});
        break;
    case FormatPreset::lossless:
        args.insert(args.end(), {"-c:a", "pcm_s24le"});
        break;
    }
    args.insert(args.end(), {"-flags", "+bitexact", "-y", out.string()});
    return args;
}

// CPU seconds (user + system) the child used, or a negative value on failure.
double runCliCpuSeconds(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
        return -1.0;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_EncodeVsCli(benchmark::State& state) {
    const auto preset = static_cast<FormatPreset>(state.range(0));
    static const Signal signal(30.0);
    static const auto raw = signal.writeRaw();
    // 10 ms of signal: what the tool costs just to start and finish a file.
    static const auto tinyRaw = Signal(0.01).writeRaw("tiny.f32");
    const std::string extension(presets::fileExtension(preset));
    const auto ours = scratchFolder() / ("ours." + extension);
    const auto theirs = scratchFolder() / ("cli." + extension);

    double ourCpu = 0.0;
    double cliCpu = 0.0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        encodeWithPipeline(signal, preset, ours);
        const double spent = processCpuSeconds() - before;
        state.SetIterationTime(spent);
        ourCpu += spent;

        const double cli = runCliCpuSeconds(cliArguments(preset, raw, theirs));
        if (cli < 0) {
            state.SkipWithError("the ffmpeg command-line tool did not run");
            return;
        }
        cliCpu += cli;
    }
    const double startup = runCliCpuSeconds(cliArguments(preset, tinyRaw, theirs));
    const double audio = signal.seconds() * static_cast<double>(state.iterations());
    state.SetLabel(std::string(presets::rawValue(preset)));
    state.counters["audio_s_per_cpu_s"] = audio / ourCpu;
    state.counters["cli_audio_s_per_cpu_s"] = audio / cliCpu;
    // Below 1: the pipeline costs less CPU than the command-line tool.
    state.counters["cpu_vs_cli"] = ourCpu / cliCpu;
    // The same without the tool's start-up cost, which weighs on cheap encodes.
    state.counters["cli_startup_cpu_ms"] = startup * 1e3;
    state.counters["cpu_vs_cli_encode_only"] =
        ourCpu / std::max(1e-9, cliCpu - startup * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EncodeVsCli)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The resident high-water mark (VmHWM) since the last resetPeakResident().
std::size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t kib = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// Lowers the high-water mark to what is resident now (Linux 4.0 and later).
void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double mebibytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1 << 20);
}

// A long take must not grow with its length: the mixer and the writer hold a
// few blocks, and the file is written as fragments whose index is not kept
// in memory. The take is pushed faster than real time, a minute of signal
// over and over; the resident size is sampled after every minute, and its
// peak in between is the kernel's high-water mark. Finishing (the copy of
// the fragments into an ordinary file) is measured on its own.
void BM_LongTakeMemory(benchmark::State& state) {
    const auto preset = static_cast<FormatPreset>(state.range(0));
    const auto minutes = static_cast<std::size_t>(state.range(1));
    const Signal minute(60.0);
    const auto path = scratchFolder() / ("long." + std::string(presets::fileExtension(preset)));

    for (auto _ : state) {
        std::filesystem::remove(path);
        std::size_t afterFirstMinute = 0, last = 0, lowest = SIZE_MAX, highest = 0;
        auto writer = std::make_shared<AudioFileWriter>(path, preset, "Long", "");
        StereoMixer mixer(StereoMixer::Mode::application, writer, std::make_shared<LevelMeter>());
        auto block = PcmBuffer::make(StereoMixer::stereoFormat(), kBlockFrames);
        for (std::size_t m = 0; m < minutes; ++m) {
            for (std::size_t start = 0; start < minute.left.size(); start += kBlockFrames) {
                std::copy_n(minute.left.data() + start, kBlockFrames, block->floatChannelData(0));
                std::copy_n(minute.right.data() + start, kBlockFrames, block->floatChannelData(1));
                block->setFrameLength(kBlockFrames);
                mixer.pushApplication(*block);
            }
            last = residentBytes();
            if (m == 0) {
                afterFirstMinute = last;
                resetPeakResident(); // the first minute's start-up is not growth
            } else {
                lowest = std::min(lowest, last);
                highest = std::max(highest, last);
            }
        }
        const std::size_t recordingPeak = peakResidentBytes();
        mixer.flush();
        resetPeakResident();
        const std::size_t beforeFinish = residentBytes();
        std::optional<WriterError> finishError;
        writer->finish([&](const std::optional<WriterError>& error) { finishError = error; });
        const std::size_t finishPeak = peakResidentBytes();
        writer.reset();
        std::filesystem::remove(path);
        if (finishError) {
            state.SkipWithError(finishError->description().c_str());
            return;
        }
        state.SetLabel(std::string(presets::rawValue(preset)) + ", " + std::to_string(minutes) + " min");
        state.counters["rss_after_1min_MiB"] = mebibytes(afterFirstMinute);
        state.counters["rss_at_end_MiB"] = mebibytes(last);
        // Sampled after each minute from the second on: the spread is the growth.
        state.counters["rss_min_to_max_MiB"] = highest >= lowest ? mebibytes(highest - lowest) : 0.0;
        state.counters["rss_growth_MiB"] = mebibytes(last) - mebibytes(afterFirstMinute);
        state.counters["rss_peak_recording_MiB"] = mebibytes(recordingPeak);
        state.counters["finish_peak_above_take_MiB"] = mebibytes(finishPeak) - mebibytes(beforeFinish);
    }
}
BENCHMARK(BM_LongTakeMemory)->ArgsProduct({{0, 1, 2}, {120}})->Iterations(1)->Unit(benchmark::kSecond);

// What the process has handed to write(2) so far, from /proc/self/io, and the
// bytes that really went to the storage device.
struct IoCounters {
    double writeCalls = 0, bytesWritten = 0, storageBytes = 0;
};

IoCounters ioCounters() {
    std::ifstream io("/proc/self/io");
    IoCounters counters;
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "syscw:")
            counters.writeCalls = value;
        else if (key == "wchar:")
            counters.bytesWritten = value;
        else if (key == "write_bytes:")
            counters.storageBytes = value;
    }
    return counters;
}

// A ten-minute .m4a take written fragmented (synced after every fragment, then
// copied into an ordinary file at the end) against the ordinary layout; the
// muxer flags are the only difference. Per minute of audio while recording,
// and once for the finish.
void BM_CrashSafeVsOrdinary(benchmark::State& state) {
    const auto preset = static_cast<FormatPreset>(state.range(0));
    const auto layout = static_cast<AudioFileWriter::Layout>(state.range(1));
    constexpr int minutes = 10;
    static const Signal chunk(30.0);
    const auto path = scratchFolder() / ("layout." + std::string(presets::fileExtension(preset)));
    double recordCpu = 0, finishCpu = 0;
    IoCounters recordIo, finishIo;
    for (auto _ : state) {
        std::filesystem::remove(path);
        const double cpu0 = processCpuSeconds();
        const IoCounters io0 = ioCounters();
        auto writer =
            std::make_shared<AudioFileWriter>(path, preset, "Bench", "", AudioFileWriter::Options{layout});
        StereoMixer mixer(StereoMixer::Mode::application, writer, std::make_shared<LevelMeter>());
        auto block = PcmBuffer::make(StereoMixer::stereoFormat(), kBlockFrames);
        for (int repeat = 0; repeat < minutes * 2; ++repeat) {
            for (std::size_t start = 0; start < chunk.left.size(); start += kBlockFrames) {
                std::copy_n(chunk.left.data() + start, kBlockFrames, block->floatChannelData(0));
                std::copy_n(chunk.right.data() + start, kBlockFrames, block->floatChannelData(1));
                block->setFrameLength(kBlockFrames);
                mixer.pushApplication(*block);
            }
        }
        const double cpu1 = processCpuSeconds();
        const IoCounters io1 = ioCounters();
        mixer.flush();
        writer->finish([](const std::optional<WriterError>& error) {
            if (error)
                std::fprintf(stderr, "bench: %s\n", error->description().c_str());
        });
        const double cpu2 = processCpuSeconds();
        const IoCounters io2 = ioCounters();
        state.SetIterationTime(cpu2 - cpu0);
        recordCpu += cpu1 - cpu0;
        finishCpu += cpu2 - cpu1;
        recordIo.writeCalls += io1.writeCalls - io0.writeCalls;
        recordIo.bytesWritten += io1.bytesWritten - io0.bytesWritten;
        recordIo.storageBytes += io1.storageBytes - io0.storageBytes;
        finishIo.writeCalls += io2.writeCalls - io1.writeCalls;
        finishIo.bytesWritten += io2.bytesWritten - io1.bytesWritten;
        finishIo.storageBytes += io2.storageBytes - io1.storageBytes;
    }
    const double takes = static_cast<double>(state.iterations());
    const double perMinute = takes * minutes;
    state.SetLabel(std::string(presets::rawValue(preset)) +
                   (layout == AudioFileWriter::Layout::fragmented ? " fragmented" : " ordinary"));
    state.counters["record_cpu_ms_per_min"] = recordCpu * 1e3 / perMinute;
    state.counters["record_writes_per_min"] = recordIo.writeCalls / perMinute;
    state.counters["record_KiB_per_min"] = recordIo.bytesWritten / 1024 / perMinute;
    state.counters["record_disk_KiB_per_min"] = recordIo.storageBytes / 1024 / perMinute;
    state.counters["finish_cpu_ms"] = finishCpu * 1e3 / takes;
    state.counters["finish_writes"] = finishIo.writeCalls / takes;
    state.counters["finish_KiB"] = finishIo.bytesWritten / 1024 / takes;
}
BENCHMARK(BM_CrashSafeVsOrdinary)
    ->ArgsProduct({{static_cast<int>(FormatPreset::voice), static_cast<int>(FormatPreset::music)},
                   {static_cast<int>(AudioFileWriter::Layout::fragmented),
                    static_cast<int>(AudioFileWriter::Layout::ordinary)}})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    keepFreedMemoryForReuse(); // as the program does: the memory figures are the program's
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
