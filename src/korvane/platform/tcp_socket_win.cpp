// TCP sockets, Winsock side (same behaviour as the POSIX side: non-blocking sockets,
// bounded and cancellable waits).

#include "korvane/platform/tcp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <system_error>

namespace korvane::platform {

namespace {

// Does with Winsock what the POSIX side does with poll: sockets are switched to non-blocking, and
// calls that cannot finish wait in WSAPoll. Winsock must be started before it is used, so connect
// and listen_loopback, where the first handles come from, call ensure_winsock first. Handles are
// stored as intptr_t and turned back by as_socket for each call; INVALID_SOCKET becomes -1, the
// same value as kNoHandle. Connecting and writing wait in slices of this length so that the cancel
// callback is asked in between.
constexpr std::chrono::milliseconds kSlice{100};

// Starts Winsock once per process, even when several threads arrive together. If the lambda
// throws, the once_flag stays unset and the next caller tries again.
void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        // WSAStartup returns its error directly; WSAGetLastError cannot be used before it has
        // succeeded.
        const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0) throw std::system_error(rc, std::system_category(), "WSAStartup");
    });
}

// Winsock error numbers are Windows system codes, hence system_category rather than the generic
// one used for errno.
[[noreturn]] void throw_wsa(int err, const char* what) {
    throw std::system_error(err, std::system_category(), what);
}

SOCKET as_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Run on each new socket before it is connected, listened on or handed out, because the code after
// it expects WSAEWOULDBLOCK instead of a blocking call.
void set_non_blocking(SOCKET s) {
    u_long one = 1;
    ::ioctlsocket(s, FIONBIO, &one);
    // children started later must not inherit the socket
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

int poll_fds(WSAPOLLFD* fds, ULONG count, std::chrono::milliseconds wait) {
    return ::WSAPoll(fds, count, static_cast<INT>(wait.count()));
}

// The connected socket, or INVALID_SOCKET with the error in `error`.
SOCKET connect_one(const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
                   const CancelCheck& cancelled, int& error) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        return INVALID_SOCKET;
    }
    set_non_blocking(s);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return s;
    // WSAEWOULDBLOCK is the normal answer here and means the connect is under way; anything else
    // is a real failure of this address.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
        error = ::WSAGetLastError();
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    for (;;) {
        if (cancelled && cancelled()) {
            // This code and WSAETIMEDOUT below also tell the loop in TcpSocket::connect to stop
            // trying addresses.
            error = WSAECANCELLED;
            ::closesocket(s);
            return INVALID_SOCKET;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = WSAETIMEDOUT;
            ::closesocket(s);
            return INVALID_SOCKET;
        }
        WSAPOLLFD p{s, POLLWRNORM, 0};
        const int rc = poll_fds(&p, 1, std::min(left, kSlice));
        if (rc == SOCKET_ERROR) {
            // Read before closesocket, which may set a last error of its own.
            error = ::WSAGetLastError();
            ::closesocket(s);
            return INVALID_SOCKET;
        }
        // Only the slice ran out, so go back to check the callback and the deadline.
        if (rc == 0) continue;
        int err = 0;
        int len = sizeof(err);
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        // SO_ERROR of 0 means the connection stands; otherwise it holds the reason the attempt
        // failed.
        if (err == 0) return s;
        error = err;
        ::closesocket(s);
        return INVALID_SOCKET;
    }
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    // Closing first would destroy the handle being kept if an object were moved onto itself.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

TcpSocket TcpSocket::connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                             const CancelCheck& cancelled) {
    ensure_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // On Windows getaddrinfo returns Winsock error codes, so the value can be thrown as it is.
    if (gai != 0) throw_wsa(gai, "cannot resolve host");
    // Shared by all addresses: with 3 s in total, a first address refused after 1 s leaves 2 s for
    // the others.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Thrown as it stands only if the loop has no address to try; each failed attempt overwrites
    // it.
    int last_error = WSAEHOSTUNREACH;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        const SOCKET s = connect_one(ai, deadline, cancelled, last_error);
        if (s != INVALID_SOCKET) {
            ::freeaddrinfo(found);
            return TcpSocket(static_cast<std::intptr_t>(s));
        }
        if (last_error == WSAECANCELLED || last_error == WSAETIMEDOUT) break;
    }
    ::freeaddrinfo(found);
    throw_wsa(last_error, "connect");
}

bool TcpSocket::wait_readable(std::chrono::milliseconds wait) const {
    if (!valid()) return false;
    WSAPOLLFD p{as_socket(handle_), POLLRDNORM, 0};
    return poll_fds(&p, 1, wait) > 0;
}

long TcpSocket::read_some(char* buf, std::size_t len) {
    if (!valid()) return -1;
    // recv takes an int length, so a larger buffer is offered only up to 1 << 30 bytes. The caller
    // sees a shorter read, which read_some allows anyway.
    const int n = ::recv(as_socket(handle_), buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)), 0);
    if (n >= 0) return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
}

bool TcpSocket::write_all(std::string_view data, const CancelCheck& cancelled) {
    if (!valid()) return false;
    const SOCKET s = as_socket(handle_);
    while (!data.empty()) {
        // send also takes an int, so at most 1 MiB is offered per call: 2.5 MiB goes out as 1, 1
        // and 0.5 MiB if each call accepts its whole chunk.
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        const int n = ::send(s, data.data(), chunk, 0);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        // Asked only when the send buffer is full, then again after each slice. Bytes sent before
        // a cancellation are not taken back.
        if (cancelled && cancelled()) return false;
        WSAPOLLFD p{s, POLLWRNORM, 0};
        if (poll_fds(&p, 1, kSlice) == SOCKET_ERROR) return false;
    }
    return true;
}

void TcpSocket::shutdown_write() {
    // Only the sending half ends; the peer's remaining data can still be read.
    if (valid()) ::shutdown(as_socket(handle_), SD_SEND);
}

void TcpSocket::set_no_delay() {
    if (!valid()) return;
    BOOL one = TRUE;
    ::setsockopt(as_socket(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

void TcpSocket::close() {
    if (valid()) ::closesocket(as_socket(handle_));
    handle_ = kNoHandle;
}

int TcpSocket::wait_either_readable(const TcpSocket& a, const TcpSocket& b, std::chrono::milliseconds wait) {
    WSAPOLLFD p[2] = {{as_socket(a.handle_), POLLRDNORM, 0}, {as_socket(b.handle_), POLLRDNORM, 0}};
    if (poll_fds(p, 2, wait) <= 0) return 0;
    int out = 0;
    // Error and hang-up events set the bit too, so a relay waiting on both sockets wakes up when
    // either one ends. The result 2 means only b has something.
    if (p[0].revents) out |= 1;
    if (p[1].revents) out |= 2;
    return out;
}

TcpListener::~TcpListener() { close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept : handle_(other.handle_), port_(other.port_) {
    other.handle_ = TcpSocket::kNoHandle;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        port_ = other.port_;
        other.handle_ = TcpSocket::kNoHandle;
    }
    return *this;
}

TcpListener TcpListener::listen_loopback() {
    ensure_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw_wsa(::WSAGetLastError(), "socket");
    // no other process may bind the same port while we listen
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
    // Makes accept return at once when a connection seen by WSAPoll is already gone.
    set_non_blocking(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int len = sizeof(addr);
    // The order matters: the port is chosen by bind, so getsockname can report it only afterwards.
    // The chain stops at the first failure, leaving that call's error to be read.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = ::WSAGetLastError();
        ::closesocket(s);
        throw_wsa(err, "listen");
    }
    TcpListener out;
    out.handle_ = static_cast<std::intptr_t>(s);
    // The port comes back in network byte order, so it is swapped for callers of port().
    out.port_ = ntohs(addr.sin_port);
    return out;
}

TcpSocket TcpListener::accept(std::chrono::milliseconds wait) {
    if (!valid()) return TcpSocket();
    WSAPOLLFD p{as_socket(handle_), POLLRDNORM, 0};
    // A timeout and a failed poll both give an invalid socket, so the caller has to check valid().
    if (poll_fds(&p, 1, wait) <= 0) return TcpSocket();
    const SOCKET s = ::accept(as_socket(handle_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return TcpSocket();
    set_non_blocking(s);
    return TcpSocket(static_cast<std::intptr_t>(s));
}

void TcpListener::close() {
    if (valid()) ::closesocket(as_socket(handle_));
    // Clearing the handle lets close run again, from the destructor for instance, without closing
    // a handle that may since belong to another socket.
    handle_ = TcpSocket::kNoHandle;
    port_ = 0;
}

}  // namespace korvane::platform
