// Pin lists the car-like models share (wiringPi numbers, in the order
// selection configures them).
#pragma once

// The large and small cars' plain outputs.
inline constexpr int kCarOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
// The excavator's and bulldozer's: pin 9 besides.
inline constexpr int kMachineOutputs[] = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27};
