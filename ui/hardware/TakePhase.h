#pragma once

namespace mavolin {

// What the recorder is doing, as the panel's lamps, keys and readout show it.
enum class TakePhase {
    idle,
    busy, // starting or stopping a take
    recording,
    paused,
};

// A take is under way (recording or paused): its time counts and can be stopped.
constexpr bool hasActiveTake(TakePhase phase) {
    return phase == TakePhase::recording || phase == TakePhase::paused;
}

} // namespace mavolin
