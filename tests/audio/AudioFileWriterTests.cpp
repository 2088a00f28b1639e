/*
 * Records known sine tones and hand-picked samples through AudioFileWriter into temporary folders,
 * then reads the files back, by decoding them or by looking at their bytes, and compares. The
 * usual path is construct, appendTones, finishNow, decodeFile; tests of a recording in progress
 * decode before the finish. Because appendTones takes a start frame, several calls can form one
 * unbroken wave, and lost audio shows up as a jump in phase or a wrong frame count. Scoped guards
 * change process-wide state, such as FFmpeg's allocation limit, for a few lines only. Permission
 * checks run in an unprivileged child process that hands its findings back as text.
 */
#include "audio/AudioFileWriter.h"
#include "audio/StereoMixer.h"
#include "audio/TakeFile.h"
#include "tests/support/DecodedAudio.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <climits>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <numbers>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

using namespace mavolin;
using mavolin::testing::decodeFile;
using mavolin::testing::fileContains;
using mavolin::testing::TempFolder;
using mavolin::testing::toneAmplitude;
using mavolin::testing::toneFrequency;

namespace {

// Stereo tones at half scale, 440 Hz left and 660 Hz right, in blocks of
// uneven lengths so that the writer has to frame them itself.
std::int64_t appendTones(AudioFileWriter& writer, std::int64_t frames, std::int64_t start = 0) {
    // One round of the six sizes is 4077 frames, and the last block is cut to what is left. A
    // request for 4800 frames goes round once, then adds 480 and finally 243 of the next 1000. The
    // sizes start over with each call, so splitting a recording over two calls also changes how it
    // is cut into blocks.
    static constexpr std::int64_t blockSizes[] = {480, 1000, 37, 2048, 1, 511};
    std::int64_t position = start;
    std::size_t next = 0;
    while (position < start + frames) {
        const auto n = std::min(blockSizes[next++ % std::size(blockSizes)], start + frames - position);
        auto block = PcmBuffer::make(StereoMixer::stereoFormat(), static_cast<std::uint32_t>(n));
        block->setFrameLength(static_cast<std::uint32_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            // The phase comes from the absolute frame, not from the place within the block, so a
            // call that starts where the last one ended continues both sines without a click.
            const double t = static_cast<double>(position + i) / 48000.0;
            block->floatChannelData(0)[i] =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
            block->floatChannelData(1)[i] =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 660 * t));
        }
        writer.append(*block);
        position += n;
    }
    // This is the number of frames offered. The writer may have dropped them, as it does after a
    // finish, so it says nothing about what the file holds.
    return position - start;
}

// Turns the callback form of finish into a return value: nullopt is success. The lambda captures
// locals by reference, which works only because the completion runs before finish returns; a
// completion that ran later would write to a dead stack frame.
std::optional<WriterError> finishNow(AudioFileWriter& writer) {
    std::optional<WriterError> result;
    bool called = false;
    writer.finish([&](std::optional<WriterError> error) {
        called = true;
        result = std::move(error);
    });
    EXPECT_TRUE(called) << "the completion runs before finish returns";
    return result;
}

// While it lives, FFmpeg refuses every allocation above `bytes`.
struct FfmpegAllocationLimit {
    // The limit holds for the whole process, not for one writer. Keep the scope as short as
    // possible, or unrelated FFmpeg calls such as those of decodeFile are refused too.
    explicit FfmpegAllocationLimit(std::size_t bytes) { av_max_alloc(bytes); }
    // Puts back FFmpeg's default of INT_MAX rather than the value found at construction, so these
    // guards must not be nested.
    ~FfmpegAllocationLimit() { av_max_alloc(INT_MAX); }
    FfmpegAllocationLimit(const FfmpegAllocationLimit&) = delete;
    FfmpegAllocationLimit& operator=(const FfmpegAllocationLimit&) = delete;
};

// swresample loses an internal buffer once one of its allocations has been
// refused, so the leak check looks away from what a test that refuses them
// allocates; every other test of the writer still has its leaks checked.
struct LeakCheckOff {
    // Disabling and enabling count per thread and must balance, hence the constructor and
    // destructor pair and the deleted copies. In a build without AddressSanitizer both bodies are
    // empty.
    LeakCheckOff() {
#ifdef __SANITIZE_ADDRESS__
        __lsan_disable();
#endif
    }
    ~LeakCheckOff() {
#ifdef __SANITIZE_ADDRESS__
        __lsan_enable();
#endif
    }
    LeakCheckOff(const LeakCheckOff&) = delete;
    LeakCheckOff& operator=(const LeakCheckOff&) = delete;
};

// A missing key gives a visible marker instead of an empty string, so a failed comparison tells a
// tag that was left out from one stored empty.
std::string tag(const mavolin::testing::DecodedAudio& audio, const std::string& key) {
    auto it = audio.tags.find(key);
    return it == audio.tags.end() ? "<absent>" : it->second;
}

struct PresetCase {
    FormatPreset preset;
    const char* extension;
    const char* codec;
    int sampleRate;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PresetCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PresetCase& c, std::ostream* os) {
    *os << presets::rawValue(c.preset);
}

class WriterPresets : public ::testing::TestWithParam<PresetCase> {};

} // namespace

TEST_P(WriterPresets, DecodedFileHoldsBothTonesAtTheRightRateAndLength) {
    const auto& c = GetParam();
    TempFolder folder;
    const auto path = folder.path() / (std::string("take.") + c.extension);
    // The blanks around the comment are deliberate: the tag read back further down must be the
    // bare word "notes".
    AudioFileWriter writer(path, c.preset, "Take One", "  notes \n");
    const auto appended = appendTones(writer, 48000);
    EXPECT_FALSE(finishNow(writer).has_value());

    const auto audio = decodeFile(path);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->codec, c.codec);
    EXPECT_EQ(audio->sampleRate, c.sampleRate);
    ASSERT_EQ(audio->channels, 2);
    // Multiplying before dividing keeps the integer result exact: 48000 * 44100 / 48000 is 44100,
    // while a length of less than one second divided first would give 0.
    const auto expectedFrames = appended * c.sampleRate / 48000;
    // Without a rate change the length must match to the frame. The 44.1 kHz preset goes through
    // the sample-rate converter, whose rounding at the ends is allowed two frames either way.
    if (c.sampleRate == 48000)
        EXPECT_EQ(static_cast<std::int64_t>(audio->frames()), expectedFrames);
    else
        EXPECT_NEAR(static_cast<double>(audio->frames()), static_cast<double>(expectedFrames), 2.0);
    EXPECT_EQ(writer.framesWritten(), static_cast<std::int64_t>(audio->frames()));
    // decodedFrames may exceed frames(), since an AAC decoder also yields padding that is not part
    // of the take, but it must not fall below it.
    EXPECT_GE(audio->decodedFrames, audio->frames());

    // Measure the middle half only, frames 12000 to 36000 of 48000, so that the onset and the end
    // of the coded signal do not disturb the estimates.
    const std::size_t from = audio->frames() / 4;
    const std::size_t to = audio->frames() * 3 / 4;
    EXPECT_NEAR(toneFrequency(audio->samples[0], audio->sampleRate, from, to), 440.0, 1.0);
    EXPECT_NEAR(toneFrequency(audio->samples[1], audio->sampleRate, from, to), 660.0, 1.0);
    EXPECT_NEAR(toneAmplitude(audio->samples[0], from, to), 0.5, 0.01);
    EXPECT_NEAR(toneAmplitude(audio->samples[1], from, to), 0.5, 0.01);

    // No library version strings anywhere in the file, tags or audio.
    EXPECT_FALSE(fileContains(path, "Lavf"));
    EXPECT_FALSE(fileContains(path, "Lavc"));
    // The title and comment passed to the constructor are not stored in a WAV file: neither
    // decoded tags nor a LIST chunk, where RIFF files keep such text, may appear.
    if (c.preset == FormatPreset::lossless) {
        EXPECT_TRUE(audio->tags.empty());
        EXPECT_FALSE(fileContains(path, "LIST"));
    } else {
        EXPECT_EQ(tag(*audio, "title"), "Take One");
        EXPECT_EQ(tag(*audio, "encoder"), "MAVOLIN");
        EXPECT_EQ(tag(*audio, "comment"), "notes");
    }
}

// The last argument names each test after its preset's raw value. GoogleTest wants these names
// unique and made of letters, digits and underscores, so a new preset's raw value has to fit that
// as well.
INSTANTIATE_TEST_SUITE_P(AllPresets, WriterPresets,
                         ::testing::Values(PresetCase{FormatPreset::voice, "m4a", "aac", 44100},
                                           PresetCase{FormatPreset::music, "m4a", "aac", 48000},
                                           PresetCase{FormatPreset::lossless, "wav", "pcm_s24le", 48000}),
                         [](const auto& info) { return std::string(presets::rawValue(info.param.preset)); });

// Feeds five hand-picked frames and expects them back unchanged apart from clipping. A 24-bit
// sample is the float times 8388608 (2 to the 23rd), limited to the range -8388608 to 8388607.
TEST(AudioFileWriter, LosslessFileKeepsEverySampleToTwentyFourBits) {
    TempFolder folder;
    const auto path = folder.path() / "exact.wav";
    AudioFileWriter writer(path, FormatPreset::lossless, "", "");
    auto block = PcmBuffer::make(StereoMixer::stereoFormat(), 5);
    block->setFrameLength(5);
    // The values in range are whole multiples of 1/8388608, so they survive without rounding: 0.25
    // becomes 2097152. The third right sample is exactly one step, the smallest value that must
    // not vanish.
    const float left[] = {0.0f, 1.0f, -1.0f, 0.25f, 2.0f}; // out of range clips
    const float right[] = {-0.5f, 0.5f, 1.0f / 8388608.0f, -0.75f, -3.0f};
    std::copy(std::begin(left), std::end(left), block->floatChannelData(0));
    std::copy(std::begin(right), std::end(right), block->floatChannelData(1));
    writer.append(*block);
    ASSERT_FALSE(finishNow(writer).has_value());

    const auto audio = decodeFile(path);
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->frames(), 5u);
    // The range is lopsided: -1.0 is stored exactly, but +1.0 would need 8388608, one more than
    // fits, so both 1.0 and 2.0 come back as 8388607/8388608. On the other side -3.0 stops at
    // -1.0.
    const float clippedLeft[] = {0.0f, 8388607.0f / 8388608.0f, -1.0f, 0.25f, 8388607.0f / 8388608.0f};
    const float clippedRight[] = {-0.5f, 0.5f, 1.0f / 8388608.0f, -0.75f, -1.0f};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(audio->samples[0][i], clippedLeft[i]) << i;
        EXPECT_FLOAT_EQ(audio->samples[1][i], clippedRight[i]) << i;
    }
}

TEST(AudioFileWriter, CommentIsTrimmedAndLeftOutWhenBlank) {
    struct Case {
        const char* comment;
        std::optional<std::string> stored;
    };
    // Trimming covers Unicode blanks as well as ASCII ones: no-break space, ideographic space, em
    // space and line separator. Only the ends are touched, so the line break inside "two\nlines"
    // stays, and a text of nothing but blanks gives nullopt rather than an empty string.
    const Case cases[] = {
        {"  word \n", "word"},        {"\t\r\n \u00A0\u3000", std::nullopt},  {"", std::nullopt},
        {"two\nlines", "two\nlines"}, {"\u2003caf\u00E9\u2028", "caf\u00E9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioFileWriter::trimmedComment(c.comment), c.stored) << c.comment;

    TempFolder folder;
    const auto path = folder.path() / "blank.m4a";
    // The same rule seen from the file: a blank comment must leave no comment tag at all, while
    // the encoder tag is still written.
    AudioFileWriter writer(path, FormatPreset::music, "Title", " \n ");
    appendTones(writer, 4800);
    ASSERT_FALSE(finishNow(writer).has_value());
    const auto audio = decodeFile(path);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->tags.count("comment"), 0u);
    EXPECT_EQ(tag(*audio, "encoder"), "MAVOLIN");
}

TEST(AudioFileWriter, FinishWithoutAudioRemovesTheFileAndReportsNoAudio) {
    TempFolder folder;
    const auto path = folder.path() / "empty.m4a";
    AudioFileWriter writer(path, FormatPreset::voice, "t", "c");
    // The constructor creates the file, before any audio arrives. That is why a finish without
    // audio has something to remove.
    EXPECT_TRUE(std::filesystem::exists(path));
    // One block is offered, but in mono. It must not count as captured audio, or the finish would
    // leave a file with nothing in it.
    auto wrongFormat = PcmBuffer::make(StereoMixer::monoFormat(), 480);
    wrongFormat->setFrameLength(480);
    writer.append(*wrongFormat); // dropped: not the mixer's stereo format

    const auto error = finishNow(writer);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), WriterError::Kind::noAudio);
    EXPECT_EQ(error->description(), "No audio was captured, so no file was saved.");
    EXPECT_FALSE(std::filesystem::exists(path));
    // The error is handed out once. After it the writer counts as finished, and further calls have
    // nothing left to do.
    EXPECT_FALSE(finishNow(writer).has_value()) << "a second finish reports success";
}

TEST(AudioFileWriter, BlocksAfterFinishAndDroppedBlocksLeaveNoGap) {
    TempFolder folder;
    const auto path = folder.path() / "gapless.wav";
    AudioFileWriter writer(path, FormatPreset::lossless, "", "");
    appendTones(writer, 1000);
    // Rate, channel count and sample type match the mixer's format; only the interleaving differs.
    // That alone must be enough for the block to be dropped.
    auto interleaved =
        PcmBuffer::make(*PcmFormat::make(48000, 2, SampleType::float32, Interleaving::interleaved), 500);
    interleaved->setFrameLength(500);
    writer.append(*interleaved); // dropped
    // Starts at frame 1000, not 1500: the 500 dropped frames take up no time, so this stretch
    // belongs directly behind the first.
    appendTones(writer, 1000, 1000);
    ASSERT_FALSE(finishNow(writer).has_value());
    appendTones(writer, 1000, 2000); // after finish: ignored
    EXPECT_FALSE(finishNow(writer).has_value());

    const auto audio = decodeFile(path);
    ASSERT_TRUE(audio);
    // 1000 + 1000 frames. Neither the 500 interleaved ones nor the 1000 offered after the finish
    // may be counted.
    ASSERT_EQ(audio->frames(), 2000u);
    // The second block follows the first without a hole: the 440 Hz sine is continuous.
    for (std::size_t i = 990; i < 1010; ++i) {
        const double expected = 0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000.0);
        EXPECT_NEAR(audio->samples[0][i], expected, 1e-6) << i;
    }
}

TEST(AudioFileWriter, UnfinishedWriterCompletesItsFileWhenDestroyed) {
    TempFolder folder;
    const auto path = folder.path() / "dropped.m4a";
    {
        // The inner scope is the test: the destructor runs at its end and has to finish the file,
        // because finish is never called. Decoding comes after the scope for that reason.
        AudioFileWriter writer(path, FormatPreset::music, "t", "");
        appendTones(writer, 9600);
    }
    const auto audio = decodeFile(path);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->frames(), 9600u);
}

TEST(AudioFileWriter, FilesThatCannotBeCreatedFailAtConstructionWithAReason) {
    TempFolder folder;
    const auto existing = folder.path() / "existing.m4a";
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before a writer is pointed at it.
    std::ofstream(existing) << "keep me";
    const auto locked = folder.path() / "locked";
    std::filesystem::create_directory(locked);
    // Readable and searchable by everyone, writable by no one; the folder
    // above it searchable, so that an unprivileged user reaches it.
    namespace perms = std::filesystem;
    std::filesystem::permissions(locked, perms::perms::owner_read | perms::perms::owner_exec |
                                             perms::perms::group_read | perms::perms::group_exec |
                                             perms::perms::others_read | perms::perms::others_exec);
    std::filesystem::permissions(folder.path(), perms::perms::others_exec | perms::perms::group_exec,
                                 perms::perm_options::add);

    struct Case {
        std::filesystem::path path;
        const char* reason;
    };
    // Each path fails for a different cause: a folder that is not there, a name already taken, a
    // name of 304 characters where common file systems stop at 255, a regular file used as a
    // folder, and a NUL. The explicit length 7 keeps the bytes after the NUL, which a plain C
    // string would lose.
    std::vector<Case> cases = {
        {folder.path() / "missing" / "take.m4a", "No such file or directory"},
        {existing, "File exists"},
        {folder.path() / (std::string(300, 'x') + ".wav"), "File name too long"},
        {existing / "take.m4a", "Not a directory"},
        {folder.path() / std::string("a\0b.m4a", 7), "The file name contains a NUL character"},
    };

    for (const auto& c : cases) {
        // The preset is varied without regard to the path's extension: creation must fail with the
        // same words for every output format.
        for (auto preset : presets::all) {
            try {
                AudioFileWriter writer(c.path, preset, "t", "c");
                // Reached only if the constructor did not throw. Another exception type is not
                // caught here and fails the test as well.
                ADD_FAILURE() << "created " << c.path;
            } catch (const WriterError& error) {
                EXPECT_EQ(error.kind(), WriterError::Kind::cannotStart);
                EXPECT_EQ(error.description(),
                          std::string("Could not create the recording file: ") + c.reason);
            }
        }
    }
    // Root writes anywhere: the refusal is checked as an ordinary user.
    const std::string refusals = mavolin::testing::inUnprivilegedChild([&] {
        std::string seen;
        for (auto preset : presets::all) {
            try {
                AudioFileWriter writer(locked / "take.wav", preset, "t", "c");
                seen += "created\n";
            } catch (const WriterError& error) {
                seen += error.description() + "\n";
            }
        }
        return seen;
    });
    std::string expected;
    for (std::size_t i = 0; i < std::size(presets::all); ++i)
        expected += "Could not create the recording file: Permission denied\n";
    EXPECT_EQ(refusals, expected);

    // All the attempts above are over by now, so this looks at what they left: the old content
    // intact, nothing in the locked folder, and no file named "a" from a name cut at its NUL.
    std::ifstream kept(existing);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me") << "an existing file is never replaced";
    EXPECT_TRUE(std::filesystem::is_empty(locked));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "a")) << "a NUL must not cut the name short";
}

namespace {

// The header fields a reader trusts: the RIFF id and size, the ds64 sizes
// when present, and the data chunk's size.
struct WavHeader {
    std::string id;
    std::uint32_t riffSize = 0;
    std::uint32_t dataSize = 0;
    // These stay 0 when the file has no ds64 chunk, as in a plain RIFF file.
    std::uint64_t ds64Riff = 0, ds64Data = 0, ds64Frames = 0;
    std::int64_t dataStart = 0;
    std::uint64_t fileBytes = 0;
};

// Reads the whole file into memory and walks its chunks up to "data". It works on a file still
// being recorded, since it takes the sizes as they stand at that moment and does not check them
// against each other; the tests do that.
WavHeader readWavHeader(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto le = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        // RIFF numbers are little-endian, so the loop starts at the last, most significant byte
        // and shifts down to the first: the bytes 10 27 00 00 give 0x2710, or 10000. Reading past
        // the end throws from at() instead of returning rubbish.
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
        return v;
    };
    WavHeader header;
    header.fileBytes = bytes.size();
    header.id = bytes.substr(0, 4);
    header.riffSize = static_cast<std::uint32_t>(le(4, 4));
    // The first chunk follows the 4-byte id, the 4-byte size and the 4-byte form type.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string chunk = bytes.substr(at, 4);
        const auto size = static_cast<std::size_t>(le(at + 4, 4));
        // The payload begins 8 bytes into the chunk and holds three 64-bit numbers in a row: RIFF
        // size, data size and frame count.
        if (chunk == "ds64") {
            header.ds64Riff = le(at + 8, 8);
            header.ds64Data = le(at + 16, 8);
            header.ds64Frames = le(at + 24, 8);
        }
        if (chunk == "data") {
            header.dataSize = static_cast<std::uint32_t>(size);
            header.dataStart = static_cast<std::int64_t>(at + 8);
            // The walk has to end here. In the RF64 form the 32-bit size is the placeholder
            // 0xFFFFFFFF, and stepping by it would lead far outside the file.
            break;
        }
        // Chunks are padded to an even length and the pad byte is not in the size: a payload of 5
        // bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return header;
}

} // namespace

// Writes the same tones twice, once in the default layout that is fragmented while recording and
// once in the ordinary layout, and demands that after the finish the two cannot be told apart by
// length, tags or samples.
TEST(AudioFileWriter, FinishedM4aIsOrdinaryWithTheSamplesAndTagsOfAnOrdinaryWrite) {
    for (auto preset : {FormatPreset::voice, FormatPreset::music}) {
        SCOPED_TRACE(std::string(presets::rawValue(preset)));
        TempFolder folder;
        const auto crashSafe = folder.path() / "fragmented.m4a";
        const auto ordinary = folder.path() / "ordinary.m4a";
        {
            AudioFileWriter writer(crashSafe, preset, "Interview", " notes ");
            // 144123 frames: the odd 123 put the end off a one-second boundary, so the last
            // fragment is a short one and must still be carried over.
            appendTones(writer, 48000 * 3 + 123);
            ASSERT_FALSE(finishNow(writer).has_value());
        }
        {
            AudioFileWriter writer(ordinary, preset, "Interview", " notes ",
                                   {AudioFileWriter::Layout::ordinary});
            appendTones(writer, 48000 * 3 + 123);
            ASSERT_FALSE(finishNow(writer).has_value());
        }
        EXPECT_FALSE(TakeFile::isFragmented(crashSafe));
        EXPECT_FALSE(fileContains(crashSafe, "moof"));
        EXPECT_FALSE(fileContains(crashSafe, "Lavf"));
        const auto a = decodeFile(crashSafe);
        const auto b = decodeFile(ordinary);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->decodedFrames, b->decodedFrames);
        EXPECT_EQ(a->frames(), b->frames());
        EXPECT_EQ(a->tags, b->tags);
        EXPECT_EQ(tag(*a, "title"), "Interview");
        EXPECT_EQ(tag(*a, "encoder"), "MAVOLIN");
        EXPECT_EQ(tag(*a, "comment"), "notes");
        // Same encoder, same priming: the copy is the same audio, sample for sample.
        for (std::size_t i = 0; i < a->frames(); i += 997)
            ASSERT_EQ(a->samples[0][i], b->samples[0][i]) << i;
        // Nothing left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
    }
}

TEST(AudioFileWriter, FinishedFilesTakeTheModeOfAnyNewFileUnderTheUmask) {
    // New files start from 0666 and lose the mask's bits: 022 gives 0644, 077 gives 0600 and 002
    // gives 0664.
    for (unsigned mask : {022u, 077u, 002u}) {
        for (auto preset : {FormatPreset::music, FormatPreset::lossless}) {
            SCOPED_TRACE(std::string(presets::rawValue(preset)) + " umask 0" + std::to_string(mask >> 3 & 7) +
                         std::to_string(mask & 7));
            TempFolder folder;
            const auto path = folder.path() / ("take." + std::string(presets::fileExtension(preset)));
            {
                // The mask must cover the finish as well as the constructor, because an .m4a is
                // finished by writing an ordinary copy, and it is that new file's mode which is
                // checked below.
                mavolin::testing::ScopedUmask umask(mask);
                AudioFileWriter writer(path, preset, "Modes", "");
                appendTones(writer, 48000);
                ASSERT_FALSE(finishNow(writer).has_value());
            }
            EXPECT_EQ(mavolin::testing::permissionBits(path), 0666u & ~mask);
            EXPECT_FALSE(TakeFile::isFragmented(path));
            const auto audio = decodeFile(path);
            ASSERT_TRUE(audio);
            EXPECT_EQ(audio->frames(), 48000u);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
        }
    }
}

TEST(AudioFileWriter, UnfinishedM4aOnDiskPlaysUpToItsLastFragment) {
    TempFolder folder;
    const auto path = folder.path() / "running.m4a";
    AudioFileWriter writer(path, FormatPreset::music, "Running", "");
    // 168000 frames, or 3.5 seconds: three full fragments and a half one that need not be on disk
    // yet.
    appendTones(writer, 48000 * 7 / 2);
    EXPECT_TRUE(TakeFile::isFragmented(path));
    // Read while the writer still runs: three whole one-second fragments.
    const auto partial = decodeFile(path);
    ASSERT_TRUE(partial);
    EXPECT_GE(partial->decodedFrames, 3u * 48000);
    EXPECT_EQ(tag(*partial, "title"), "Running");
    ASSERT_FALSE(finishNow(writer).has_value());
    const auto finished = decodeFile(path);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->frames(), 48000u * 7 / 2);
}

TEST(AudioFileWriter, WavHeaderKeepsUpWithTheAudioWhileRecording) {
    TempFolder folder;
    const auto path = folder.path() / "running.wav";
    AudioFileWriter writer(path, FormatPreset::lossless, "", "");
    // 120000 frames, or 2.5 seconds, so the recording stops between two refreshes and the header
    // may lag behind the audio.
    appendTones(writer, 48000 * 5 / 2);
    // Refreshed after the second second: sizes cover at least two seconds
    // and never more than what is in the file.
    const auto header = readWavHeader(path);
    EXPECT_EQ(header.id, "RIFF");
    // One frame is 6 bytes, two channels of 3 bytes each, so two seconds are 576000 bytes.
    EXPECT_GE(header.dataSize, 2u * 48000 * 6);
    EXPECT_LE(header.dataStart + header.dataSize, static_cast<std::int64_t>(header.fileBytes));
    // The RIFF size leaves out its own first 8 bytes. With "data" as the last chunk, both sides
    // name the byte where the described audio ends; a header with only one of the two sizes
    // refreshed would fail here.
    EXPECT_EQ(header.riffSize + 8, header.dataStart + header.dataSize);
    const auto partial = decodeFile(path);
    ASSERT_TRUE(partial);
    // A reader must get the audio the header admits to, even if more bytes already follow it.
    EXPECT_EQ(partial->frames(), header.dataSize / 6);
    ASSERT_FALSE(finishNow(writer).has_value());
    const auto finished = readWavHeader(path);
    // After the finish nothing may lag: 120000 frames of 6 bytes make 720000.
    EXPECT_EQ(finished.dataSize, 48000u * 5 / 2 * 6);
    EXPECT_EQ(finished.riffSize, finished.fileBytes - 8);
}

TEST(AudioFileWriter, WavPastTheRiffLimitTakesTheRf64FormWhileRecordingAndAtTheEnd) {
    TempFolder folder;
    const auto path = folder.path() / "long.wav";
    // 200 000 bytes stand in for 4 GiB: the same code path, a smaller limit.
    AudioFileWriter writer(path, FormatPreset::lossless, "", "",
                           {AudioFileWriter::Layout::fragmented, 200000});
    // The limit of 200000 bytes is passed after some 33333 frames, about 0.7 seconds, so the file
    // is well beyond it when the header is read.
    appendTones(writer, 48000 * 5 / 2);
    const auto running = readWavHeader(path);
    EXPECT_EQ(running.id, "RF64");
    // In RF64 both 32-bit sizes are filled with ones, which tells a reader to take the real
    // numbers from the ds64 chunk.
    EXPECT_EQ(running.riffSize, 0xFFFFFFFFu);
    EXPECT_EQ(running.dataSize, 0xFFFFFFFFu);
    EXPECT_GE(running.ds64Data, 2u * 48000 * 6);
    // Frame count and byte count must describe the same moment, also in a header rewritten during
    // the recording.
    EXPECT_EQ(running.ds64Frames * 6, running.ds64Data);
    const auto partial = decodeFile(path);
    ASSERT_TRUE(partial);
    EXPECT_GE(partial->frames(), 2u * 48000);

    ASSERT_FALSE(finishNow(writer).has_value());
    const auto finished = readWavHeader(path);
    EXPECT_EQ(finished.id, "RF64");
    EXPECT_EQ(finished.ds64Riff, finished.fileBytes - 8);
    EXPECT_EQ(finished.ds64Data, 48000u * 5 / 2 * 6);
    EXPECT_EQ(finished.ds64Frames, 48000u * 5 / 2);
    const auto audio = decodeFile(path);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->frames(), 48000u * 5 / 2);
    EXPECT_NEAR(toneFrequency(audio->samples[0], 48000, 1000, 100000), 440.0, 1.0);
}

TEST(AudioFileWriter, AudioTheEncoderCannotTakeFailsTheTakeInsteadOfLeavingAGap) {
    // At 48 kHz the block goes straight to the encoder's queue; at 44.1 kHz
    // through the sample-rate converter first.
    for (const auto preset : {FormatPreset::music, FormatPreset::voice}) {
        SCOPED_TRACE(std::string(presets::rawValue(preset)));
        // Declared before the writer and therefore destroyed after it, so the writer's whole life,
        // its destructor included, falls within the span the leak check ignores.
        const LeakCheckOff leakCheckOff;
        TempFolder folder;
        const auto path = folder.path() / "refused.m4a";
        AudioFileWriter writer(path, preset, "Refused", "");
        appendTones(writer, 48000);
        // 1048576 frames are 4 MiB of floats per channel, far above the 64 KiB allowed below, so
        // FFmpeg cannot get a buffer for the block. The block itself is made before the limit is
        // in force.
        constexpr std::uint32_t hugeFrames = 1u << 20;
        auto huge = PcmBuffer::make(StereoMixer::stereoFormat(), hugeFrames);
        ASSERT_TRUE(huge);
        huge->setFrameLength(hugeFrames);
        {
            // The limit ends with this scope. The finish and the decoding that follow need their
            // allocations to succeed again.
            FfmpegAllocationLimit limit(64 * 1024);
            writer.append(*huge);
        }
        const auto failure = writer.failure();
        ASSERT_TRUE(failure) << "the lost block is reported when it is lost";
        EXPECT_EQ(failure->kind(), WriterError::Kind::failed);
        // The start frame counts the lost block, so this is audio in its true place in time. It is
        // still refused: once failed, the writer takes nothing more.
        appendTones(writer, 48000, 48000 + hugeFrames); // dropped: nothing follows a gap

        const auto finished = finishNow(writer);
        ASSERT_TRUE(finished) << "a file that lost audio is never reported complete";
        // The finish repeats the failure recorded at the time of the loss, not a new error of its
        // own.
        EXPECT_EQ(*finished, *failure);
        // What reached the file before the failure is kept and plays (the
        // encoder's last frames in flight are not).
        const auto audio = decodeFile(path);
        ASSERT_TRUE(audio);
        // Divided by the file's own rate, so one pair of bounds serves both presets. Only the
        // first second was accepted, hence the upper bound of 1.0.
        const double seconds = static_cast<double>(audio->frames()) / audio->sampleRate;
        EXPECT_GT(seconds, 0.85);
        EXPECT_LE(seconds, 1.0);
    }
}

// The folder of a take changes under it while it records: the writes go on
// into the open file, and at the end the file is where the user can find it,
// whole and finished, and path() says where.
TEST(AudioFileWriter, TakeWhoseFolderIsRemovedOrMovedIsKeptWholeAndPathSaysWhere) {
    enum class Change { removed, removedForGood, moved };
    struct Case {
        const char* name;
        Change change;
    };
    for (auto preset : {FormatPreset::music, FormatPreset::lossless}) {
        for (const Case& c : {Case{"removed: made again", Change::removed},
                              Case{"removed, cannot be made again: fallback", Change::removedForGood},
                              Case{"moved: finished where it is now", Change::moved}}) {
            SCOPED_TRACE(std::string(presets::rawValue(preset)) + ", " + c.name);
            TempFolder root;
            const auto folder = root.path() / "takes" / "today";
            const auto fallback = root.path() / "fallback";
            std::filesystem::create_directories(folder);
            const auto name = std::string("Interview.") + std::string(presets::fileExtension(preset));
            AudioFileWriter writer(folder / name, preset, "Interview", "");
            // The test never creates this folder; when it is needed, the writer has to make it.
            writer.setFallbackFolder(fallback);
            std::int64_t frames = appendTones(writer, 48000 * 2);
            std::filesystem::path expected = folder / name;
            switch (c.change) {
            case Change::removed:
                std::filesystem::remove_all(root.path() / "takes");
                break;
            case Change::removedForGood:
                // A file where its parent was: the folder cannot be made again.
                std::filesystem::remove_all(root.path() / "takes");
                // The stream closes at once and leaves a regular file named "takes", so
                // "takes/today" can no longer be created.
                std::ofstream(root.path() / "takes") << "in the way";
                expected = fallback / name;
                break;
            case Change::moved:
                // The parent is renamed, not the take's own folder, so the writer has to find its
                // file through a change higher up in the path.
                std::filesystem::rename(root.path() / "takes", root.path() / "elsewhere");
                expected = root.path() / "elsewhere" / "today" / name;
                break;
            }
            // Continues at frame 96000 and brings the total to 192321, so the change of folder
            // falls in the middle of an unbroken wave.
            frames += appendTones(writer, 48000 * 2 + 321, frames);
            ASSERT_FALSE(finishNow(writer).has_value());
            EXPECT_EQ(writer.path(), expected);
            EXPECT_FALSE(TakeFile::isFragmented(expected));

            // The same audio written where nothing happened to the folder.
            const auto control = root.path() / ("control." + std::string(presets::fileExtension(preset)));
            {
                // Written in one call, so its blocks are cut differently from those of the take
                // above. Equal samples therefore also mean that block boundaries leave no trace.
                AudioFileWriter undisturbed(control, preset, "Interview", "");
                appendTones(undisturbed, frames);
                ASSERT_FALSE(finishNow(undisturbed).has_value());
            }
            const auto decoded = decodeFile(expected);
            const auto wanted = decodeFile(control);
            ASSERT_TRUE(decoded && wanted);
            EXPECT_GE(decoded->frames(), static_cast<std::size_t>(frames));
            ASSERT_EQ(decoded->frames(), wanted->frames());
            // Every 101st frame is compared, before and after the folder changed. ASSERT stops at
            // the first difference instead of flooding the log.
            for (std::size_t i = 0; i < decoded->frames(); i += 101)
                ASSERT_EQ(decoded->samples[1][i], wanted->samples[1][i]) << i;
            if (c.change == Change::moved) {
                EXPECT_EQ(std::distance(std::filesystem::directory_iterator(expected.parent_path()), {}), 1)
                    << "finished in place: no copy beside it";
            }
        }
    }
}

namespace {

// The length the container claims, as a player reads it before decoding.
double claimedSeconds(const std::filesystem::path& path) {
    AVFormatContext* in = nullptr;
    double seconds = -1;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) == 0) {
        if (avformat_find_stream_info(in, nullptr) >= 0 && in->duration > 0)
            seconds = static_cast<double>(in->duration) / AV_TIME_BASE;
        avformat_close_input(&in);
    }
    return seconds;
}

} // namespace

// What a full disk leaves of a crash-safe .m4a: fragments up to one cut short.
// Trimmed, it claims no second more than it decodes.
TEST(TakeFile, FragmentedFileCutShortIsTrimmedToItsWholeFragments) {
    TempFolder folder;
    const auto path = folder.path() / "running.m4a";
    AudioFileWriter writer(path, FormatPreset::music, "Cut", "");
    appendTones(writer, 48000 * 7 / 2); // three whole fragments on disk
    for (int cutInside : {0, 1000}) {
        SCOPED_TRACE(cutInside);
        const auto copy = folder.path() / ("cut " + std::to_string(cutInside) + ".m4a");
        // The copy is taken while the writer is still open, so it has the fragmented form.
        // Finishing first would leave an ordinary file with no fragments to trim.
        std::filesystem::copy_file(path, copy);
        std::filesystem::resize_file(copy, std::filesystem::file_size(copy) - cutInside);
        // Opened for writing too, since trimming changes the file in place through this
        // descriptor.
        const int fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Returns the number of bytes removed, and 0 when the file already ends on a whole
        // fragment.
        const std::int64_t cut = TakeFile::trimToCompleteFragments(fd);
        EXPECT_EQ(TakeFile::trimToCompleteFragments(fd), 0) << "a trimmed file is whole";
        ::close(fd);
        const auto decoded = decodeFile(copy);
        ASSERT_TRUE(decoded);
        if (cutInside == 0) {
            EXPECT_EQ(cut, 0) << "whole fragments are kept";
            EXPECT_GE(decoded->decodedFrames, 3u * 48000);
        } else {
            // With 1000 bytes missing the third fragment is incomplete, and all that is left of it
            // has to go. Two whole seconds remain, which the bounds below check.
            EXPECT_GT(cut, 1000) << "the rest of the fragment cut short goes";
            EXPECT_GE(decoded->decodedFrames, 2u * 48000);
            EXPECT_LT(decoded->decodedFrames, 3u * 48000);
        }
        // The claimed and the decoded length may differ by 0.025 seconds, slightly more than one
        // AAC frame of 1024 samples (about 0.0213 seconds at 48 kHz).
        EXPECT_NEAR(claimedSeconds(copy), static_cast<double>(decoded->decodedFrames) / 48000, 0.025);
    }
    finishNow(writer);
}

// An .m4a is finished by an ordinary copy beside it: once its folder can no
// longer be written, it is finished in the fallback folder instead, and the
// recorded form that cannot be removed stays where it was.
TEST(AudioFileWriter, M4aWhoseFolderCanNoLongerBeWrittenIsFinishedInTheFallbackFolder) {
    // Runs without privileges because root could still write to the locked folder. Each failed
    // check adds a sentence to the returned string, and an empty string means that all of them
    // held.
    const std::string problems = mavolin::testing::inUnprivilegedChild([]() -> std::string {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/mavolin-locked-XXXXXX";
        if (!::mkdtemp(pattern))
            return "no folder";
        const std::filesystem::path root(pattern);
        const auto folder = root / "takes";
        const auto fallback = root / "fallback";
        std::filesystem::create_directories(folder);
        std::string problems;
        {
            AudioFileWriter writer(folder / "Locked.m4a", FormatPreset::music, "Locked", "");
            writer.setFallbackFolder(fallback);
            std::int64_t frames = appendTones(writer, 48000);
            // The folder loses its write permission only after the file is open. Appending to an
            // open file does not need that permission, but creating the finished copy beside it
            // does.
            std::filesystem::permissions(folder, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_exec);
            frames += appendTones(writer, 48000 + 17, frames);
            std::optional<WriterError> error;
            // Calls finish directly because finishNow contains a GoogleTest expectation, and in
            // this child findings travel in the string instead.
            writer.finish([&](std::optional<WriterError> e) { error = std::move(e); });
            const auto decoded = decodeFile(fallback / "Locked.m4a");
            // The same audio where nothing happened to the folder.
            {
                AudioFileWriter undisturbed(root / "control.m4a", FormatPreset::music, "Locked", "");
                appendTones(undisturbed, frames);
                undisturbed.finish([](const std::optional<WriterError>&) {});
            }
            const auto wanted = decodeFile(root / "control.m4a");
            if (error)
                problems += "finish failed: " + error->description() + "; ";
            if (writer.path() != fallback / "Locked.m4a")
                problems += "path() is " + writer.path().string() + "; ";
            if (TakeFile::isFragmented(fallback / "Locked.m4a"))
                problems += "the copy is not finished; ";
            // The null checks come first, so a missing file is reported as a problem rather than
            // dereferenced. Here the whole left channel is compared, not a selection of frames.
            if (!decoded || !wanted || decoded->frames() != wanted->frames() ||
                decoded->samples[0] != wanted->samples[0])
                problems += "the copy is not the audio an undisturbed take holds; ";
            if (!TakeFile::isFragmented(folder / "Locked.m4a"))
                problems += "the recorded form did not stay as it was; ";
        }
        // Removing the recorded file needs write permission on its folder, so that is restored
        // first. The inner scope has closed the writer by then.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(root);
        return problems;
    });
    EXPECT_EQ(problems, "");
}
