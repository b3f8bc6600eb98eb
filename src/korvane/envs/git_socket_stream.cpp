// The plain TCP connection under libgit2's HTTP and TLS streams.
//
// libgit2's own socket leaves Nagle's algorithm on. Its HTTP client writes a request's
// headers and body, and its TLS layer the records of a handshake, as separate small
// writes, so each exchange waits for the server's delayed acknowledgement before its last
// piece leaves: about 40 ms a request here, up to 200 ms on other systems, three to four
// times per fetch. This stream is the same connection with small writes sent at once. It
// keeps libgit2's time limits, the global server time-outs taken when the stream is made:
// `connect_timeout` bounds the connection, `timeout` every read and write (0: the system's
// connect limit, no limit on reads and writes), and a limit that runs out fails with
// GIT_TIMEOUT as libgit2's socket does.
//
// Every code source is an https URL (the repository file accepts nothing else). libgit2's
// ssh transport would take its socket out of libgit2's own stream type, and must never be
// handed this one.

#include <git2.h>
#include <git2/sys/errors.h>
#include <git2/sys/stream.h>

#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "korvane/envs/git_internal.h"
#include "korvane/platform/tcp_socket.h"

namespace korvane::envs::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A limit of 0 leaves the connection attempt to the system's own limit.
constexpr milliseconds kNoConnectLimit = std::chrono::hours(24);
// Slice of an unlimited wait.
constexpr milliseconds kWaitSlice{1000};

struct SocketStream {
    git_stream parent{};
    std::string host;
    std::string port;
    platform::TcpSocket socket;
};

SocketStream* as_socket_stream(git_stream* stream) { return reinterpret_cast<SocketStream*>(stream); }

int fail(int code, const std::string& message) {
    git_error_set_str(GIT_ERROR_NET, message.c_str());
    return code;
}

int socket_connect(git_stream* stream) {
    SocketStream* st = as_socket_stream(stream);
    int port = 0;
    try {
        port = std::stoi(st->port);
    } catch (const std::exception&) {
        return fail(-1, "invalid port '" + st->port + "'");
    }
    if (port <= 0 || port > 65535) return fail(-1, "invalid port '" + st->port + "'");
    const milliseconds limit = st->parent.connect_timeout > 0 ? milliseconds(st->parent.connect_timeout) : kNoConnectLimit;
    try {
        st->socket = platform::TcpSocket::connect(st->host, port, limit);
    } catch (const std::system_error& ex) {
        if (ex.code() == std::errc::timed_out) {
            return fail(GIT_TIMEOUT, "failed to connect to " + st->host + ": Operation timed out");
        }
        return fail(-1, "failed to connect to " + st->host + ": " + ex.code().message());
    }
    st->socket.set_no_delay();
    return 0;
}

ssize_t socket_read(git_stream* stream, void* data, size_t len) {
    SocketStream* st = as_socket_stream(stream);
    const int timeout = st->parent.timeout;
    const auto deadline = Clock::now() + milliseconds(timeout);
    for (;;) {
        const long n = st->socket.read_some(static_cast<char*>(data), len);
        if (n >= 0) return n;
        if (n == -1) return fail(-1, "error receiving data from socket");
        milliseconds wait = kWaitSlice;
        if (timeout > 0) {
            wait = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (wait.count() <= 0) return fail(GIT_TIMEOUT, "could not read from socket: timed out");
        }
        st->socket.wait_readable(wait);
    }
}

ssize_t socket_write(git_stream* stream, const char* data, size_t len, int /*flags*/) {
    SocketStream* st = as_socket_stream(stream);
    const int timeout = st->parent.timeout;
    const auto deadline = Clock::now() + milliseconds(timeout);
    bool timed_out = false;
    const bool written = st->socket.write_all(std::string_view(data, len), [&] {
        timed_out = timeout > 0 && Clock::now() >= deadline;
        return timed_out;
    });
    if (written) return static_cast<ssize_t>(len);
    if (timed_out) return fail(GIT_TIMEOUT, "could not write to socket: timed out");
    return fail(-1, "error sending data to socket");
}

int socket_close(git_stream* stream) {
    as_socket_stream(stream)->socket.close();
    return 0;
}

// libgit2 1.8 frees the proxy connection under a TLS stream before it closes that TLS
// stream (a certificate refused through a proxy), whose close_notify then still writes
// to it. A freed stream is therefore closed at once and its memory kept for a few more
// streams of the same thread: the late write meets a closed socket and fails instead of
// touching freed memory.
constexpr std::size_t kKeptFreedStreams = 8;
thread_local std::deque<std::unique_ptr<SocketStream>> t_freed_streams;

void socket_free(git_stream* stream) {
    std::unique_ptr<SocketStream> st(as_socket_stream(stream));
    st->socket.close();
    t_freed_streams.push_back(std::move(st));
    if (t_freed_streams.size() > kKeptFreedStreams) t_freed_streams.pop_front();
}

int socket_stream_new(git_stream** out, const char* host, const char* port) {
    auto* st = new (std::nothrow) SocketStream;
    if (!st) return fail(-1, "out of memory");
    st->host = host ? host : "";
    st->port = port ? port : "";
    st->parent.version = GIT_STREAM_VERSION;
    st->parent.encrypted = 0;
    st->parent.proxy_support = 0;
    // libgit2's own socket takes the global server time-outs when it is made; so does this one
#if LIBGIT2_VER_MAJOR > 1 || (LIBGIT2_VER_MAJOR == 1 && LIBGIT2_VER_MINOR >= 7)
    git_libgit2_opts(GIT_OPT_GET_SERVER_CONNECT_TIMEOUT, &st->parent.connect_timeout);
    git_libgit2_opts(GIT_OPT_GET_SERVER_TIMEOUT, &st->parent.timeout);
#endif
    st->parent.connect = socket_connect;
    st->parent.read = socket_read;
    st->parent.write = socket_write;
    st->parent.close = socket_close;
    st->parent.free = socket_free;
    *out = &st->parent;
    return 0;
}

}  // namespace

void register_socket_stream() {
    git_stream_registration registration{};
    registration.version = GIT_STREAM_VERSION;
    registration.init = socket_stream_new;
    git_stream_register(GIT_STREAM_STANDARD, &registration);
}

}  // namespace korvane::envs::detail
