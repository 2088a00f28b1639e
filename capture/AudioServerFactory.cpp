#include "capture/AudioServerFactory.h"

#include "capture/pipewire/PipeWireAudioServer.h"

namespace mavolin {

std::unique_ptr<AudioServer> makeSessionAudioServer() {
    return std::make_unique<PipeWireAudioServer>();
}

} // namespace mavolin
