// TCP sockets, POSIX side.

#include "korvane/platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace korvane::platform {

namespace {

// Builds non-blocking TCP on poll: a call that cannot finish at once waits for the descriptor,
// then tries again or reports the outcome. A connection comes either from connect, which resolves
// the name and hands each address to connect_one, or from a listener's accept; both run set_flags
// on the descriptor before a TcpSocket owns it. Each object owns one descriptor, and a move resets
// the source's handle so that it is closed once. Waits that take a cancel callback are cut into
// slices of this length, and the callback is asked between them.
constexpr std::chrono::milliseconds kSlice{100};

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer must not raise SIGPIPE
#else
constexpr int kSendFlags = 0;
#endif

// Takes the error as a value because cleanup such as ::close may overwrite errno before the throw.
[[noreturn]] void throw_errno(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Non-blocking mode makes connect, recv and send return at once instead of stalling in the kernel,
// which the bounded waits depend on. The status flags are read first so that O_NONBLOCK is added
// to them. FD_CLOEXEC keeps the descriptor out of programs started later.
void set_flags(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    // Where the system offers it, this suppresses SIGPIPE on the socket itself, which matters when
    // kSendFlags is 0.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
}

// poll with EINTR retried; the result of ::poll otherwise.
int poll_fds(pollfd* fds, nfds_t count, std::chrono::milliseconds wait) {
    for (;;) {
        const int rc = ::poll(fds, count, static_cast<int>(wait.count()));
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

// Returns the connected descriptor, or the negated errno: a refused connection gives
// -ECONNREFUSED, which connect negates back. Every failing path closes the descriptor first, so
// the caller owns nothing then.
int connect_one(const addrinfo* ai, std::chrono::steady_clock::time_point deadline, const CancelCheck& cancelled) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) return -errno;
    set_flags(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        // Saved first, since ::close may change errno.
        const int err = errno;
        ::close(fd);
        return -err;
    }
    for (;;) {
        if (cancelled && cancelled()) {
            ::close(fd);
            return -ECANCELED;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::close(fd);
            return -ETIMEDOUT;
        }
        // A pending connect becomes writable when it ends, whether it worked or failed, so
        // SO_ERROR must be read afterwards to tell which.
        pollfd p{fd, POLLOUT, 0};
        // With 250 ms left the waits are about 100, 100 and 50 ms, with the callback and deadline
        // checked before each.
        const int rc = poll_fds(&p, 1, std::min(left, kSlice));
        if (rc < 0) {
            const int err = errno;
            ::close(fd);
            return -err;
        }
        if (rc == 0) continue;
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) return fd;
        ::close(fd);
        return -err;
    }
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

TcpSocket TcpSocket::connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                             const CancelCheck& cancelled) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // getaddrinfo has its own error numbers, not errno values, so a fixed code is thrown and the
    // real reason goes into the text.
    if (gai != 0) {
        throw std::system_error(std::make_error_code(std::errc::host_unreachable),
                                std::string("cannot resolve host: ") + ::gai_strerror(gai));
    }
    // One deadline for all addresses: with 5 s, a first address that fails after 2 s leaves 3 s
    // for the rest.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int last_error = EHOSTUNREACH;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        const int rc = connect_one(ai, deadline, cancelled);
        if (rc >= 0) {
            ::freeaddrinfo(found);
            return TcpSocket(rc);
        }
        last_error = -rc;
        // Cancellation and a used-up deadline hold for the remaining addresses too; after other
        // errors the next address is tried, and the last error is the one thrown.
        if (last_error == ECANCELED || last_error == ETIMEDOUT) break;
    }
    ::freeaddrinfo(found);
    throw_errno(last_error, "connect");
}

bool TcpSocket::wait_readable(std::chrono::milliseconds wait) const {
    if (!valid()) return false;
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    // The end of the stream and socket errors wake poll as well; read_some then tells them apart.
    return poll_fds(&p, 1, wait) > 0;
}

long TcpSocket::read_some(char* buf, std::size_t len) {
    if (!valid()) return -1;
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(handle_), buf, len, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        // Kept apart from 0, which means the peer has finished writing.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
        return -1;
    }
}

bool TcpSocket::write_all(std::string_view data, const CancelCheck& cancelled) {
    if (!valid()) return false;
    const int fd = static_cast<int>(handle_);
    while (!data.empty()) {
        // send may take only part: of 10000 bytes it might accept 4000, and the next round offers
        // the remaining 6000.
        const ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Reached only when send could not proceed, so data that goes out without waiting never
        // asks the callback. After a false return, part of the data may already be sent.
        if (cancelled && cancelled()) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll_fds(&p, 1, kSlice) < 0) return false;
    }
    return true;
}

void TcpSocket::shutdown_write() {
    if (valid()) ::shutdown(static_cast<int>(handle_), SHUT_WR);
}

void TcpSocket::set_no_delay() {
    if (!valid()) return;
    int one = 1;
    ::setsockopt(static_cast<int>(handle_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void TcpSocket::close() {
    if (valid()) ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
}

int TcpSocket::wait_either_readable(const TcpSocket& a, const TcpSocket& b, std::chrono::milliseconds wait) {
    // poll skips negative descriptors, so an invalid socket here leaves its bit clear.
    pollfd p[2] = {{static_cast<int>(a.handle_), POLLIN, 0}, {static_cast<int>(b.handle_), POLLIN, 0}};
    if (poll_fds(p, 2, wait) <= 0) return 0;
    int out = 0;
    // Any event counts, including hang-up or error, so the caller gets to read and notice it. Both
    // sockets ready gives 3.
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
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw_errno(errno, "socket");
    set_flags(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below writes the chosen port back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(fd);
        throw_errno(err, "listen");
    }
    TcpListener out;
    out.handle_ = fd;
    out.port_ = ntohs(addr.sin_port);
    return out;
}

TcpSocket TcpListener::accept(std::chrono::milliseconds wait) {
    if (!valid()) return TcpSocket();
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    if (poll_fds(&p, 1, wait) <= 0) return TcpSocket();
    // The listener is non-blocking too, so if the connection vanished after poll, this returns an
    // error instead of hanging.
    const int fd = ::accept(static_cast<int>(handle_), nullptr, nullptr);
    if (fd < 0) return TcpSocket();
    set_flags(fd);
    return TcpSocket(fd);
}

void TcpListener::close() {
    if (valid()) ::close(static_cast<int>(handle_));
    // Makes a second close, or the destructor after it, do nothing.
    handle_ = TcpSocket::kNoHandle;
    port_ = 0;
}

}  // namespace korvane::platform
