// The orders in which a start's wait, the server's reports and the arming of
// a stream's watch can meet.
#include "capture/StreamWatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace mavolin {
namespace {

using State = StreamWatch::State;

struct Step {
    enum Kind { update, wait, arm } kind;
    State state = State::closed; // reported (update) or reached (wait)
    bool told = false;           // what update or arm answers: a death to report now
};

// Every death of a stream that was open is told exactly once: by the update
// that brings it once armed, or by the arming when it came before. A start
// waits for the stream to open and arms it after; a VoIP take's microphone
// died in that gap once and recorded silence for the whole take, unheard.
TEST(StreamWatchTest, EveryDeathOfAnOpenStreamIsToldOnce) {
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"dies while armed",
         {{Step::update, State::connecting},
          {Step::update, State::streaming},
          {Step::wait, State::streaming},
          {Step::arm},
          {Step::update, State::error, true},
          {Step::update, State::closed}}},
        {"closed between the wait and the arming",
         {{Step::update, State::streaming},
          {Step::wait, State::streaming},
          {Step::update, State::closed},
          {Step::arm, State::closed, true},
          {Step::update, State::error}}},
        {"fails between the wait and the arming",
         {{Step::update, State::ready},
          {Step::update, State::streaming},
          {Step::wait, State::streaming},
          {Step::update, State::error},
          {Step::arm, State::closed, true}}},
        {"fails during the start, which says so itself",
         {{Step::update, State::connecting}, {Step::update, State::error}, {Step::wait, State::error}}},
        {"never opened", {{Step::update, State::closed}, {Step::arm}}},
        {"pauses and resumes, then is let go",
         {{Step::update, State::streaming},
          {Step::wait, State::streaming},
          {Step::arm},
          {Step::update, State::ready},
          {Step::update, State::streaming}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamWatch watch;
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(index++);
            switch (step.kind) {
            case Step::update:
                EXPECT_EQ(watch.update(step.state, step.state == State::error ? "gone" : ""), step.told);
                break;
            case Step::wait:
                EXPECT_EQ(
                    watch.waitFor([](State s) { return s == State::streaming || s == State::error; }, 5.0),
                    step.state);
                break;
            case Step::arm:
                EXPECT_EQ(watch.arm(), step.told);
                break;
            }
        }
    }
}

} // namespace
} // namespace mavolin
