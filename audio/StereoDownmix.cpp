#include "audio/StereoDownmix.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace mavolin {

namespace {

// Channel names as the sound server spells them, and FFmpeg's channels.
AVChannel channelNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, AVChannel> table[] = {
        {"FL", AV_CHAN_FRONT_LEFT},
        {"FR", AV_CHAN_FRONT_RIGHT},
        {"FC", AV_CHAN_FRONT_CENTER},
        {"LFE", AV_CHAN_LOW_FREQUENCY},
        {"RL", AV_CHAN_BACK_LEFT},
        {"RR", AV_CHAN_BACK_RIGHT},
        {"FLC", AV_CHAN_FRONT_LEFT_OF_CENTER},
        {"FRC", AV_CHAN_FRONT_RIGHT_OF_CENTER},
        {"RC", AV_CHAN_BACK_CENTER},
        {"SL", AV_CHAN_SIDE_LEFT},
        {"SR", AV_CHAN_SIDE_RIGHT},
        {"TC", AV_CHAN_TOP_CENTER},
        {"TFL", AV_CHAN_TOP_FRONT_LEFT},
        {"TFC", AV_CHAN_TOP_FRONT_CENTER},
        {"TFR", AV_CHAN_TOP_FRONT_RIGHT},
        {"TRL", AV_CHAN_TOP_BACK_LEFT},
        {"TRC", AV_CHAN_TOP_BACK_CENTER},
        {"TRR", AV_CHAN_TOP_BACK_RIGHT},
        {"LFE2", AV_CHAN_LOW_FREQUENCY_2},
    };
    for (const auto& [text, channel] : table)
        if (text == name)
            return channel;
    return AV_CHAN_NONE;
}

} // namespace

std::optional<StereoDownmix> StereoDownmix::forPositions(const std::vector<std::string>& positions) {
    const int count = int(positions.size());
    if (count < 3 || count > 32)
        return std::nullopt;

    // The layout as a mask; its native order is FFmpeg's channel order, so
    // each of our channels finds its row by its position.
    uint64_t mask = 0;
    bool known = true;
    for (const std::string& name : positions) {
        AVChannel channel = channelNamed(name);
        if (channel == AV_CHAN_NONE || (mask & (1ull << channel))) {
            known = false;
            break;
        }
        mask |= 1ull << channel;
    }
    AVChannelLayout in{};
    std::vector<int> index(static_cast<size_t>(count), 0); // our channel -> the layout's
    if (known) {
        av_channel_layout_from_mask(&in, mask);
        for (int c = 0; c < count; ++c)
            index[size_t(c)] = av_channel_layout_index_from_channel(&in, channelNamed(positions[size_t(c)]));
    } else {
        av_channel_layout_default(&in, count);
        for (int c = 0; c < count; ++c)
            index[size_t(c)] = c;
    }
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    // Rows are outputs, columns inputs. swresample scales all 64 rows of
    // the stride it is given, not only the two it fills.
    std::vector<double> matrix(size_t(64) * 64, 0.0);
    const int status = swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0.0, 1.0, 1.0, matrix.data(), 64,
                                         AV_MATRIX_ENCODING_NONE, nullptr);
    av_channel_layout_uninit(&in);
    if (status < 0)
        return std::nullopt;
    StereoDownmix result;
    for (int c = 0; c < count; ++c) {
        const int column = index[size_t(c)];
        if (column < 0 || column >= 64)
            return std::nullopt;
        result.left.push_back(float(matrix[size_t(column)]));
        result.right.push_back(float(matrix[64 + size_t(column)]));
    }
    return result;
}

} // namespace mavolin
