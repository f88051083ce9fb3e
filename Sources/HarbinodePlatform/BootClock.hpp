#pragma once
// The boot-time clock: monotonic, and it keeps counting while the machine is suspended, so a deadline set
// before a sleep of the machine has passed when it wakes up late.
namespace harbinode {

// Seconds since boot.
double bootClockSeconds();
// Sleeps until the clock reads `deadline`; returns at once for a deadline already passed, and early when a
// signal interrupts the sleep.
void sleepUntilBootClock(double deadline);

}  // namespace harbinode
