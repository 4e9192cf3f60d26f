// The one clock every part reads the time of day through, so that tests can set the time
// (a schedule at the edge of its window, a file rotation, a log file at midnight).
#pragma once

#include <QDateTime>

#include <functional>

// The current local date and time: the real clock unless a test has set its own.
// May be called from any thread.
QDateTime VmkNow();

// Whether VmkNow reads the real clock (no test has set its own). May be called from any thread.
bool VmkClockIsReal();

// Replaces the clock for tests; an empty function restores the real clock.
// May be called from any thread; the function itself must not call VmkNow.
void VmkSetClockForTests(std::function<QDateTime()> clock);
