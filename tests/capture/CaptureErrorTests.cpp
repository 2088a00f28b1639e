/*
 * Pins the messages shown to users for capture failures, and checks that tap and writer errors
 * wrapped in a CaptureError keep their text, kind and status.
 */
#include "capture/CaptureError.h"

#include <gtest/gtest.h>

namespace mavolin {
namespace {

TEST(CaptureErrorTest, EveryCaseCarriesItsUserFacingText) {
    struct Case {
        std::string description;
        std::string expected;
    };
    // The wrapped tap error reads exactly as the tap's own message would, with no prefix added.
    // The writer row compares with WriterError itself, so that wording can change without touching
    // this table.
    const Case cases[] = {
        {CaptureError::deviceSelectFailed(-2).description(),
         "Could not open the audio input device (error -2)."},
        {CaptureError::noSoundServer().description(), "No sound server is available for application audio."},
        {CaptureError::micUnavailable().description(), "The audio input device is not available."},
        {TapError::step(TapError::findClock, -19).description(),
         "Could not find an output device to clock for the application's audio (error -19)."},
        {CaptureError::fromTap(TapError::step(TapError::createTap, -13)).description(),
         "Could not create the audio tap for the application's audio (error -13)."},
        {CaptureError::fromWriter(WriterError::noAudio()).description(),
         WriterError::noAudio().description()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.description, c.expected);
}

TEST(CaptureErrorTest, PassedThroughErrorsStayInspectable) {
    CaptureError tap = CaptureError::fromTap(TapError::step(TapError::startCapturing, -5));
    EXPECT_EQ(tap.kind(), CaptureError::Kind::tap);
    ASSERT_TRUE(tap.tapError());
    EXPECT_EQ(tap.tapError()->stepText(), "start capturing");
    // The wrapper passes on the status of the tap step it holds.
    EXPECT_EQ(tap.status(), -5);
    EXPECT_FALSE(tap.permissionDenied());
    // The third argument marks the step as refused for lack of permission, and the mark survives
    // the wrapping.
    EXPECT_TRUE(CaptureError::fromTap(TapError::step(TapError::createTap, -13, true)).permissionDenied());
    CaptureError writer = CaptureError::fromWriter(WriterError::cannotStart("Permission denied"));
    ASSERT_TRUE(writer.writerError());
    EXPECT_EQ(writer.writerError()->kind(), WriterError::Kind::cannotStart);
    // Compares characters, not pointers: what() must give the same text as the inner error's
    // description.
    EXPECT_STREQ(writer.what(), writer.writerError()->description().c_str());
}

} // namespace
} // namespace mavolin
