/* Stand-in for the board's libwiringPi.so, loaded by the dlopen backend in
 * tests. Each call appends one line "name arg..." to the file named by
 * FAKE_WIRINGPI_LOG, so a test can check what was forwarded. Built a second
 * time with FAKE_WIRINGPI_WITHOUT_SOFT_PWM_WRITE to lack one function, and a
 * third with FAKE_WIRINGPI_WITHOUT_ISR to lack the optional wiringPiISR. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static void fake_log(const char* format, ...) {
    const char* path = getenv("FAKE_WIRINGPI_LOG");
    if (path == NULL) return;
    FILE* f = fopen(path, "a");
    if (f == NULL) return;
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fputc('\n', f);
    fclose(f);
}

/* Returns -1 when FAKE_WIRINGPI_SETUP_FAIL is set, as the real one does on failure. */
int wiringPiSetup(void) {
    fake_log("wiringPiSetup");
    return getenv("FAKE_WIRINGPI_SETUP_FAIL") ? -1 : 0;
}

void pinMode(int pin, int mode) { fake_log("pinMode %d %d", pin, mode); }
void pullUpDnControl(int pin, int pud) { fake_log("pullUpDnControl %d %d", pin, pud); }
void digitalWrite(int pin, int value) { fake_log("digitalWrite %d %d", pin, value); }

/* Odd pins read high, even pins low: distinct results prove the value is passed back. */
int digitalRead(int pin) {
    fake_log("digitalRead %d", pin);
    return pin & 1;
}

void pwmSetClock(int pin, int divisor) { fake_log("pwmSetClock %d %d", pin, divisor); }
void pwmSetRange(int pin, unsigned int range) { fake_log("pwmSetRange %d %u", pin, range); }
void pwmWrite(int pin, int value) { fake_log("pwmWrite %d %d", pin, value); }

/* Returns the pin so the test sees the result come back. */
int softPwmCreate(int pin, int initial, int range) {
    fake_log("softPwmCreate %d %d %d", pin, initial, range);
    return pin;
}

#ifndef FAKE_WIRINGPI_WITHOUT_SOFT_PWM_WRITE
void softPwmWrite(int pin, int value) { fake_log("softPwmWrite %d %d", pin, value); }
#endif

#ifndef FAKE_WIRINGPI_WITHOUT_ISR
/* Registers nothing; returns the edge so the test sees the result come back. */
int wiringPiISR(int pin, int edge, void (*function)(void)) {
    fake_log("wiringPiISR %d %d %s", pin, edge, function ? "function" : "null");
    return edge - 1;
}
#endif
