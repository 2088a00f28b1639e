/*
 * Checks how a CaptureError is turned into what the user reads and how the recorder classifies it.
 * The errors come straight from the CaptureError factories, so no sound server or session is
 * needed. Two tables drive captureErrorText and toSessionError, and the session error must carry
 * the very text that captureErrorText gives. The last test reads an error back through its
 * accessors, as code that branches on the step, status or writer error would. Whole sentences are
 * compared, so a change of wording has to be made in the table as well.
 */
#include "control/CaptureSessionAdapter.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mavolin {
namespace {

using Side = CaptureError::Side;
using Step = CaptureError::Step;

// The step chooses the action and the side chooses what it was for: reachServer with -ECONNREFUSED
// on the application side names the application's audio and ends in "(error -111)", while the same
// step on the microphone side names only the sound server. The numbers in the expected text are
// Linux errno values. The refusal flag, set for createNode and linkNode, leaves the sentence in
// the same form.
TEST(CaptureErrorTextTest, EveryCaseReadsAsTheUserIsTold) {
    // Missing details have wording of their own: no application name gives "The application", and
    // an empty reason for an ended application stream gives a full clause in its place. An ended
    // microphone stream reads the same fixed way even with the reason "Device unplugged".
    const struct {
        CaptureError error;
        std::string expected;
    } cases[] = {
        {CaptureError::appNotFound("org.example.Alpha"),
         "org.example.Alpha is not running anymore. Choose another source."},
        {CaptureError::appNotFound(std::nullopt),
         "The application is not running anymore. Choose another source."},
        {CaptureError::noSoundServer(), "No sound server is available for application audio."},
        {CaptureError::micUnavailable(), "The audio input device is not available."},
        {CaptureError::failedAt(Side::application, Step::reachServer, -ECONNREFUSED),
         "Could not reach the sound server for the application's audio (error -111)."},
        {CaptureError::failedAt(Side::application, Step::createNode, -EACCES, true),
         "Could not create the capture node for the application's audio (error -13)."},
        {CaptureError::failedAt(Side::application, Step::startNode, -ETIMEDOUT),
         "Could not start the capture node for the application's audio (error -110)."},
        {CaptureError::failedAt(Side::application, Step::findOutput, -ENODEV),
         "Could not find an output device for the application's audio (error -19)."},
        {CaptureError::failedAt(Side::application, Step::createPorts, -ETIMEDOUT),
         "Could not create the capture node's ports for the application's audio (error -110)."},
        {CaptureError::failedAt(Side::application, Step::linkNode, -EPERM, true),
         "Could not link the capture node for the application's audio (error -1)."},
        {CaptureError::failedAt(Side::application, Step::openRecordStream, -EIO),
         "Could not open a record stream for the application's audio (error -5)."},
        {CaptureError::failedAt(Side::microphone, Step::openInputDevice, -ENOENT),
         "Could not open the audio input device (error -2)."},
        {CaptureError::failedAt(Side::microphone, Step::startInputDevice, -ETIMEDOUT),
         "Could not start the audio input device (error -110)."},
        {CaptureError::failedAt(Side::microphone, Step::reachServer, -EPIPE),
         "Could not reach the sound server (error -32)."},
        {CaptureError::alreadyStarted(), "This capture was already started."},
        {CaptureError::startFailed("Resource temporarily unavailable"),
         "Capture could not start: Resource temporarily unavailable."},
        {CaptureError::connectionLost(), "The connection to the sound server was lost."},
        {CaptureError::streamEnded(Side::application, "node removed"),
         "The sound server stopped the capture: node removed."},
        {CaptureError::streamEnded(Side::application, ""),
         "The sound server stopped the capture: the sound server closed the application audio stream."},
        {CaptureError::streamEnded(Side::microphone, "Device unplugged"),
         "The sound server stopped the capture: the audio input device was closed."},
        {CaptureError::fromWriter(WriterError::noAudio()), WriterError::noAudio().description()},
    };
    // A mismatch does not stop the loop, so one run reports each wrong sentence; what() tells the
    // rows apart.
    for (const auto& c : cases)
        EXPECT_EQ(captureErrorText(c.error), c.expected) << c.error.what();
}

// Only a refusal of the application's audio asks the user for the
// permission; a refused microphone or any other failure is told as it is.
TEST(CaptureErrorTextTest, OnlyARefusedApplicationStepIsAPermissionDenial) {
    // A denial takes both the application side and the refusal flag. The microphone row has the
    // same -EACCES and flag but stays a plain failure, and so does the writer error, although its
    // text says "Permission denied": the text must not decide the kind.
    const struct {
        CaptureError error;
        SessionError::Kind kind;
    } cases[] = {
        {CaptureError::failedAt(Side::application, Step::linkNode, -EACCES, true),
         SessionError::Kind::applicationAudioDenied},
        {CaptureError::failedAt(Side::application, Step::openRecordStream, -EACCES, true),
         SessionError::Kind::applicationAudioDenied},
        {CaptureError::failedAt(Side::application, Step::linkNode, -EINVAL), SessionError::Kind::failed},
        {CaptureError::failedAt(Side::microphone, Step::openInputDevice, -EACCES, true),
         SessionError::Kind::failed},
        {CaptureError::fromWriter(WriterError::cannotStart("Permission denied")), SessionError::Kind::failed},
    };
    for (const auto& c : cases) {
        const SessionError session = toSessionError(c.error);
        EXPECT_EQ(session.kind, c.kind) << c.error.what();
        // The text has to survive the way through QString unchanged, for denials as well as
        // failures.
        EXPECT_EQ(session.description.toStdString(), captureErrorText(c.error));
    }
}

TEST(CaptureErrorTextTest, PassedThroughErrorsStayInspectable) {
    const CaptureError step = CaptureError::failedAt(Side::application, Step::linkNode, -5);
    EXPECT_EQ(step.kind(), CaptureError::Kind::step);
    EXPECT_EQ(step.step(), Step::linkNode);
    EXPECT_EQ(step.status(), -5);
    EXPECT_FALSE(step.permissionDenied());
    // The refusal flag takes part in equality: side, step and status are the same here, and only
    // the flag differs.
    EXPECT_NE(step, CaptureError::failedAt(Side::application, Step::linkNode, -5, true));
    const CaptureError writer = CaptureError::fromWriter(WriterError::cannotStart("Permission denied"));
    ASSERT_TRUE(writer.writerError());
    EXPECT_EQ(writer.writerError()->kind(), WriterError::Kind::cannotStart);
    EXPECT_STREQ(writer.what(), writer.writerError()->description().c_str());
}

} // namespace
} // namespace mavolin
