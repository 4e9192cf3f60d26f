// The process-wide clock behind VmkNow, replaceable for tests.
#include "VmkClock.h"

#include <mutex>

namespace {

struct TClockState {
    std::mutex lock; // guards clock
    std::function<QDateTime()> clock;
};

// Never destroyed: the log reads the clock while the program shuts down.
TClockState &ClockState() {
    static TClockState *state = new TClockState;
    return *state;
}

} // namespace

QDateTime VmkNow() {
    std::function<QDateTime()> clock;
    {
        TClockState &state = ClockState();
        std::lock_guard<std::mutex> guard(state.lock);
        clock = state.clock;
    }
    return clock ? clock() : QDateTime::currentDateTime();
}

bool VmkClockIsReal()
{
    TClockState &state = ClockState();
    std::lock_guard<std::mutex> guard(state.lock);
    return !state.clock;
}

void VmkSetClockForTests(std::function<QDateTime()> clock) {
    TClockState &state = ClockState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.clock = std::move(clock);
}
