/*
 * Composes each failure's user-facing text once, at construction, so what() can hand out a pointer
 * into the stored string.
 */
#include "audio/WriterError.h"

namespace mavolin {

namespace {

std::string describe(WriterError::Kind kind, const std::string& detail) {
    switch (kind) {
    case WriterError::Kind::cannotStart:
        return "Could not create the recording file: " + detail;
    case WriterError::Kind::cannotAddInput:
        return "The audio encoder could not be configured.";
    case WriterError::Kind::noAudio:
        return "No audio was captured, so no file was saved.";
    case WriterError::Kind::failed:
        return "The recording file could not be finished: " + detail;
    }
    // Reached only by a value outside the enumerators.
    return detail;
}

} // namespace

// Members initialise in declaration order, so describe reads the filled detail_, not the
// moved-from parameter.
WriterError::WriterError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(describe(kind_, detail_)) {}

} // namespace mavolin
