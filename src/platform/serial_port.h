// A serial line at the level the serial-bus vehicles need: open a terminal
// raw at a given speed (8N1, no flow control, reads that return at once),
// write whole buffers, read what has arrived (waiting at most a given time),
// close. One object per line; its mutex covers open, write, read and close,
// so a descriptor closed by one thread and reused by another open can never
// carry one thread's bytes into the other's file. An unplugged adapter
// (EIO or ENXIO on a read or write) closes the line; the owner reopens it.
// This layer logs nothing: it reports errno and a short reason.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

enum class serial_io_t {
    kOk,          // done (a read may still have returned 0 bytes)
    kNotOpen,     // the line is closed
    kWouldBlock,  // the driver's buffer is full (EAGAIN)
    kGone,        // the adapter went away (EIO/ENXIO): the line was closed
    kFailed,      // any other error; errno tells
};

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort() { close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `path` at `baud` (9600, 19200, 38400, 57600 or 115200). 0 when
    // open (also when it already was: `already_open` is then set); -1 with
    // errno and `step` naming the call that failed ("open", "tcgetattr",
    // "tcsetattr", "speed"), the line left closed.
    int open(const std::string& path, int baud, const char** step = nullptr, bool* already_open = nullptr);
    void close();
    bool is_open();
    std::string path();

    // Writes every byte, retrying partial writes and EINTR. Once the outputs
    // are sealed (platform/output_seal.h) it writes nothing and reports kOk.
    serial_io_t write_all(const uint8_t* data, size_t count);
    // Reads up to `capacity` bytes into `out`, waiting at most timeout_ms for
    // the first (0: only what is there). `got` is the count read.
    serial_io_t read(uint8_t* out, size_t capacity, int timeout_ms, size_t& got);

private:
    void close_locked();

    std::mutex mutex_;  // every field; held through each system call on fd_
    int fd_ = -1;
    std::string path_;
};
