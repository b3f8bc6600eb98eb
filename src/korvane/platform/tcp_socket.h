#pragma once
// Plain TCP for the few places the core speaks it itself (the loopback relay in front of
// an authenticating proxy). Sockets are non-blocking underneath and every wait is bounded
// and cancellable, so a thread using them can always be stopped and joined.
// POSIX side in tcp_socket_posix.cpp, Winsock side in tcp_socket_win.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvane::platform {

// Returns true once the caller wants a wait to end early; asked about every 100 ms.
using CancelCheck = std::function<bool()>;

class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to host:port (a name, an IPv4 address or an IPv6 address without brackets),
    // trying each address the name resolves to. Throws std::system_error: timed_out after
    // `timeout`, operation_canceled when `cancelled` says so, or the system's error.
    static TcpSocket connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                             const CancelCheck& cancelled = {});

    bool valid() const { return handle_ != kNoHandle; }
    // Waits up to `wait` until bytes or the end of the stream can be read.
    bool wait_readable(std::chrono::milliseconds wait) const;
    // What can be read now, at most len bytes, without blocking: > 0 bytes read, 0 at the
    // end of the stream, -1 on an error, -2 when nothing is there yet.
    long read_some(char* buf, std::size_t len);
    // Writes everything, waiting while the peer does not read; false on an error or when
    // `cancelled` says so.
    bool write_all(std::string_view data, const CancelCheck& cancelled = {});
    // No more bytes will be written (the peer reads the end of the stream).
    void shutdown_write();
    // Small writes go out at once instead of waiting for the peer to acknowledge earlier
    // ones (Nagle's algorithm): a request-response protocol writing a request in pieces
    // otherwise waits for the peer's delayed acknowledgement, 40 ms or more, per request.
    void set_no_delay();
    void close();

    // Waits up to `wait` until `a` or `b` can be read: bit 1 for a, bit 2 for b, 0 when
    // neither could by then.
    static int wait_either_readable(const TcpSocket& a, const TcpSocket& b, std::chrono::milliseconds wait);

private:
    friend class TcpListener;
    static constexpr std::intptr_t kNoHandle = -1;
    explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kNoHandle;
};

// A listening socket on 127.0.0.1 only, at a port the system picks.
class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Throws std::system_error.
    static TcpListener listen_loopback();
    int port() const { return port_; }
    bool valid() const { return handle_ != TcpSocket::kNoHandle; }
    // The next connection arriving within `wait`, or an invalid socket.
    TcpSocket accept(std::chrono::milliseconds wait);
    void close();

private:
    std::intptr_t handle_ = TcpSocket::kNoHandle;
    int port_ = 0;
};

}  // namespace korvane::platform
