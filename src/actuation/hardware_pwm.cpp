// Hardware-PWM set-up and the neutral pulse shared by the models.
#include "actuation/hardware_pwm.h"

#include "platform/board_io.h"

void hardware_pwm_setup(int pin) {
    board().pinMode(pin, PIN_MODE_PWM_OUTPUT);
    board().pwmSetClock(pin, kPwmClockDivisor);
    board().pwmSetRange(pin, kPwmRangeCounts);
}

void physics_pwm_init() {
    hardware_pwm_setup(kThrottlePin);
    hardware_pwm_setup(kSteeringPin);
}

void hardware_pwm_neutral() {
    board().pwmWrite(kThrottlePin, kNeutralCounts);
    board().pwmWrite(kSteeringPin, kNeutralCounts);
}
