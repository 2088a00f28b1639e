#pragma once

#include "audio/PcmBuffer.h"

namespace mavolin {

// Where the stereo mixer delivers the blocks it produces: the file writer in a
// recording (tests put their own sink here).
class AudioBlockSink {
public:
    virtual ~AudioBlockSink() = default;
    // A block of 48 kHz stereo 32-bit float planar audio, valid only during the
    // call: a sink that keeps audio copies it.
    virtual void append(const PcmBuffer& block) = 0;
};

} // namespace mavolin
