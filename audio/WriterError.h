#pragma once

#include <exception>
#include <string>

namespace mavolin {

// The file writer's failures; description() is the text shown to the user.
class WriterError : public std::exception {
public:
    enum class Kind {
        cannotStart,    // "Could not create the recording file: " + detail
        cannotAddInput, // the encoder could not be configured
        noAudio,        // nothing was captured; no file is left behind
        failed,         // writing or finalising the file failed; detail is the reason
    };

    static WriterError cannotStart(std::string detail) { return {Kind::cannotStart, std::move(detail)}; }
    static WriterError cannotAddInput() { return {Kind::cannotAddInput, {}}; }
    static WriterError noAudio() { return {Kind::noAudio, {}}; }
    static WriterError failed(std::string detail) { return {Kind::failed, std::move(detail)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const WriterError& other) const {
        return kind_ == other.kind_ && detail_ == other.detail_;
    }

private:
    WriterError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
    std::string description_;
};

} // namespace mavolin
