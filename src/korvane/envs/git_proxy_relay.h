#pragma once
// A loopback relay in front of a personal HTTP proxy that wants a user name and password.
//
// libgit2 never gets to answer such a proxy: it sends no credentials up front, and when the
// proxy answers the first CONNECT with 407 and closes the connection (as common proxies
// do) the fetch ends in "unexpected EOF" or a parser error before libgit2 asks for them.
// So a fetch through such a proxy talks to this relay instead, without credentials; the
// relay opens the tunnel at the real proxy with "Proxy-Authorization: Basic …" and then
// passes bytes both ways untouched (TLS and its verification stay end to end).
//
// Only CONNECT to the remote's own host and port is relayed: the relay spends the user's
// credentials and listens on a port every local program can reach while the fetch runs.
// Plain-http remotes are refused (repository sources are https).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvane/platform/tcp_socket.h"

namespace korvane::envs {

class GitProxyRelay {
public:
    // True for a proxy address that carries credentials and speaks plain HTTP, the kind
    // this relay serves.
    static bool wanted(const std::optional<std::string>& proxy_url);

    // Starts listening on 127.0.0.1 at a free port. `cancelled` ends every wait early (the
    // fetch was abandoned). Throws std::runtime_error with a masked message for a proxy
    // address or remote URL it cannot serve.
    GitProxyRelay(const std::string& proxy_url, const std::string& remote_url, std::chrono::milliseconds connect_timeout,
                  platform::CancelCheck cancelled = {});
    ~GitProxyRelay();
    GitProxyRelay(const GitProxyRelay&) = delete;
    GitProxyRelay& operator=(const GitProxyRelay&) = delete;

    // The proxy address libgit2 is given: "http://127.0.0.1:<port>".
    std::string url() const;
    int port() const { return port_; }
    // Stops listening, ends every relayed connection and joins every thread (idempotent).
    void stop();
    // The first failure a relayed connection met (the proxy refused the credentials, could
    // not be reached, ...), credentials masked; none when every tunnel opened.
    std::optional<std::string> failure() const;

    // Relay threads alive in this process (the listener and one per connection).
    static int live_threads();

private:
    void _accept_loop();
    void _serve(platform::TcpSocket client);
    void _record_failure(const std::string& message);
    bool _stopping() const;

    std::string proxy_shown_;  // the proxy address with its password masked
    std::string proxy_host_;
    int proxy_port_ = 0;
    std::string authorization_;  // "Basic <base64 of user:password>"
    std::string target_host_;
    int target_port_ = 0;
    std::chrono::milliseconds connect_timeout_;
    platform::CancelCheck cancelled_;

    platform::TcpListener listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::optional<std::string> failure_;
};

}  // namespace korvane::envs
