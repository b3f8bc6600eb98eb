// The loopback relay in front of an authenticating proxy (see the header for why).

#include "korvane/envs/git_proxy_relay.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "korvane/envs/git_internal.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for one wait on a socket. The loops below wait in slices so that a stop or an
// expired deadline is noticed within about 100 ms, even when the peer sends nothing.
constexpr std::chrono::milliseconds kSlice{100};
// Tested before each read of up to 4096 bytes, so the buffer can reach 16384 + 4096 = 20480 bytes
// before a head without an end is given up.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr const char* kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Raised by the starting thread before the new thread exists and lowered by that thread as its
// last step, or by the starter when creation fails, so the count never drops below zero.
std::atomic<int> g_live_threads{0};

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can give for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct Endpoint {
    std::string scheme;  // lower case
    std::string host;    // without brackets
    int port = 0;        // 0 when the address names none
};

// "scheme://[userinfo@]host[:port][/...]"; nullopt when it is not of that form.
std::optional<Endpoint> parse_endpoint(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return std::nullopt;
    Endpoint out;
    out.scheme = lower(url.substr(0, scheme_end));
    const auto start = scheme_end + 3;
    // Cutting at the first of these characters comes before the search for '@', so an '@' in a
    // path or query is not taken for the end of the userinfo.
    const auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' counts, so "u:p@ss@host:1" still leaves "host:1".
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string port_text;
    // "[::1]:8080" gives host "::1" and port text "8080". After the bracket only a ":port" or
    // nothing is accepted.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        out.host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
        // A colon left in the host means an IPv6 address without brackets, where host and port
        // can't be told apart: "::1" splits into ":" and "1" and is refused here.
        if (out.host.find(':') != std::string::npos) return std::nullopt;
    }
    if (out.host.empty()) return std::nullopt;
    // "host:" with nothing after the colon passes as if no port were named and leaves port at 0.
    if (!port_text.empty()) {
        // At most five digits keeps std::stoi from overflowing; a value such as 99999 gets through
        // here and fails the range test below.
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        out.port = std::stoi(port_text);
        if (out.port < 1 || out.port > 65535) return std::nullopt;
    }
    return out;
}

std::string base64(const std::string& data) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL.
    // Five bytes need 4 * 2 + 1 = 9; the return value 8 leaves out the NUL, which the resize then
    // drops.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Reads up to the blank line that ends an HTTP head. The head (blank line included) and
// whatever came after it; nullopt on an error, the end of the stream, an oversized head,
// the deadline or a stop.
std::optional<std::pair<std::string, std::string>> read_head(platform::TcpSocket& socket, Clock::time_point deadline,
                                                             const std::function<bool()>& stopping) {
    std::string data;
    char buf[4096];
    for (;;) {
        // The whole buffer is searched each time because the blank line may be split between two
        // reads. The search precedes the limits, so a head that is already complete is returned
        // even when the deadline has just passed.
        if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
            return std::make_pair(data.substr(0, end + 4), data.substr(end + 4));
        }
        if (data.size() > kMaxHead || stopping() || Clock::now() >= deadline) return std::nullopt;
        if (!socket.wait_readable(kSlice)) continue;
        const long n = socket.read_some(buf, sizeof(buf));
        // -2 means there is nothing to read yet, so the loop waits again; 0 is the end of the
        // stream and other negative values are errors.
        if (n == -2) continue;
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> head_lines(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = head.find("\r\n", start);
        // A line end right at the start position is the blank line that closes the head. A head
        // made of nothing else gives an empty list, so callers test for that before taking
        // front().
        if (end == std::string::npos || end == start) break;
        lines.push_back(head.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// "host:port" or "[v6]:port" of a CONNECT request.
std::optional<std::pair<std::string, int>> parse_connect_target(const std::string& target) {
    // The made-up scheme lets parse_endpoint do the splitting: "Example.com:443" becomes
    // {"example.com", 443}. Unlike a URL, a CONNECT target must name its port.
    const auto endpoint = parse_endpoint("x://" + target);
    if (!endpoint || endpoint->port == 0) return std::nullopt;
    return std::make_pair(lower(endpoint->host), endpoint->port);
}

// Passes bytes both ways until both sides ended, one failed or the relay stops.
void pipe_both_ways(platform::TcpSocket& a, platform::TcpSocket& b, const std::function<bool()>& stopping) {
    bool a_open = true;
    bool b_open = true;
    std::string buf(64 * 1024, '\0');
    // Moves one chunk and returns false only when the whole tunnel must end. Both directions can
    // share one buffer because each chunk is written out before the next read.
    const auto pass = [&](platform::TcpSocket& from, platform::TcpSocket& to, bool& open) {
        const long n = from.read_some(buf.data(), buf.size());
        if (n == -2) return true;
        if (n < 0) return false;
        if (n == 0) {
            // The end of one direction is handed on as a half-close, so the other side can still
            // finish sending its answer.
            open = false;
            to.shutdown_write();
            return true;
        }
        return to.write_all(std::string_view(buf.data(), static_cast<std::size_t>(n)), stopping);
    };
    while ((a_open || b_open) && !stopping()) {
        int ready = 0;
        // Only sides still open are waited on. A side at its end stays readable, so waiting on it
        // would return at once and spin the loop.
        if (a_open && b_open) {
            ready = platform::TcpSocket::wait_either_readable(a, b, kSlice);
        } else if (a_open) {
            ready = a.wait_readable(kSlice) ? 1 : 0;
        } else {
            ready = b.wait_readable(kSlice) ? 2 : 0;
        }
        // Bit 1 stands for a and bit 2 for b, so a value of 3 serves both in one round.
        if ((ready & 1) && a_open && !pass(a, b, a_open)) return;
        if ((ready & 2) && b_open && !pass(b, a, b_open)) return;
    }
}

}  // namespace

bool GitProxyRelay::wanted(const std::optional<std::string>& proxy_url) {
    if (!proxy_url) return false;
    const auto address = detail::split_proxy_credentials(*proxy_url);
    const auto scheme_end = proxy_url->find("://");
    return address.user.has_value() && scheme_end != std::string::npos &&
           lower(proxy_url->substr(0, scheme_end)) == "http";
}

GitProxyRelay::GitProxyRelay(const std::string& proxy_url, const std::string& remote_url,
                             std::chrono::milliseconds connect_timeout, platform::CancelCheck cancelled)
    : proxy_shown_(log_safety::escape_control(log_safety::mask_credentials_of(proxy_url, proxy_url))),
      connect_timeout_(connect_timeout),
      cancelled_(std::move(cancelled)) {
    // The credentials are split off first, so the address parsed for host and port no longer holds
    // them. The checks of wanted() are repeated because nothing forces a caller to ask it first.
    const auto address = detail::split_proxy_credentials(proxy_url);
    const auto proxy = parse_endpoint(address.url);
    if (!proxy || proxy->scheme != "http" || !address.user) {
        throw std::runtime_error(fmt::format("代理地址无效: {}", proxy_shown_));
    }
    proxy_host_ = proxy->host;
    proxy_port_ = proxy->port ? proxy->port : 80;
    authorization_ = "Basic " + base64(*address.user + ":" + address.password);

    const auto remote = parse_endpoint(remote_url);
    if (!remote || remote->scheme != "https") {
        throw std::runtime_error(fmt::format("需要用户名和密码的代理只能用于 https 远程仓库: {}",
                                             log_safety::outside_text(remote_url)));
    }
    // Lower case on both sides: parse_connect_target lowers the requested host too, and _serve
    // compares the two exactly.
    target_host_ = lower(remote->host);
    target_port_ = remote->port ? remote->port : 443;

    try {
        listener_ = platform::TcpListener::listen_loopback();
    } catch (const std::system_error& ex) {
        throw std::runtime_error(fmt::format("无法启动代理中转: {}", ex.what()));
    }
    port_ = listener_.port();
    // Counted before the thread starts, since the thread may finish and count itself out before
    // this constructor goes on.
    ++g_live_threads;
    try {
        // Started last, because the loop and the connections it spawns read the fields set above
        // without a lock.
        acceptor_ = std::thread([this] {
            platform::set_current_thread_name("git-proxy-relay");
            _accept_loop();
            --g_live_threads;
        });
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the count and the listener
        // are put back here.
        --g_live_threads;
        listener_.close();
        throw;
    }
    KR_LOG_INFO("Git 代理中转已启动: 127.0.0.1:{} -> {}", port_, proxy_shown_);
}

GitProxyRelay::~GitProxyRelay() { stop(); }

std::string GitProxyRelay::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int GitProxyRelay::live_threads() { return g_live_threads.load(); }

// Called from the acceptor and from each connection thread, so the caller's cancel check must bear
// concurrent calls.
bool GitProxyRelay::_stopping() const { return stop_.load() || (cancelled_ && cancelled_()); }

// The order matters. Once the acceptor is joined, nothing adds to connections_. The threads are
// then swapped out and joined without the lock, because a connection may need mutex_ in
// _record_failure and would otherwise deadlock. A second call finds nothing left to join. Must not
// run on one of the relay's own threads, which would join itself.
void GitProxyRelay::stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& thread : connections) {
        if (thread.joinable()) thread.join();
    }
    listener_.close();
}

std::optional<std::string> GitProxyRelay::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void GitProxyRelay::_record_failure(const std::string& message) {
    KR_LOG_WARNING("{}", message);
    std::lock_guard lock(mutex_);
    // Each failure is logged, but the first is kept, so later retries don't hide the original
    // cause.
    if (!failure_) failure_ = message;
}

void GitProxyRelay::_accept_loop() {
    while (!_stopping()) {
        platform::TcpSocket client = listener_.accept(kSlice);
        if (!client.valid()) continue;
        std::lock_guard lock(mutex_);
        ++g_live_threads;
        try {
            // The thread object stays in connections_ after its connection ends, until stop()
            // joins it. The lambda is mutable because the socket is moved out of its capture.
            connections_.emplace_back([this, client = std::move(client)]() mutable {
                platform::set_current_thread_name("git-proxy-conn");
                // An exception that left the thread function would end the process through
                // std::terminate.
                try {
                    _serve(std::move(client));
                } catch (const std::exception& ex) {
                    _record_failure(fmt::format("Git 代理中转出错: {}", log_safety::outside_text(ex.what())));
                } catch (...) {
                }
                --g_live_threads;
            });
        } catch (...) {
            --g_live_threads;
        }
    }
    // no connection is taken once the fetch is over
    listener_.close();
}

void GitProxyRelay::_serve(platform::TcpSocket client) {
    const auto stopping = [this] { return _stopping(); };
    // Computed afresh at each call, so the client's request and the proxy's answer each get the
    // full connect_timeout_.
    const auto deadline = [this] { return Clock::now() + connect_timeout_; };
    const auto request = read_head(client, deadline(), stopping);
    if (!request) return;
    const auto lines = head_lines(request->first);
    if (lines.empty()) return;
    const std::string& request_line = lines.front();
    const auto space1 = request_line.find(' ');
    // For "CONNECT example.com:443 HTTP/1.1" the spaces are at 7 and 23, which gives the 15
    // characters between them as target. With a space missing the target is empty and is refused
    // below.
    const auto space2 = request_line.find(' ', space1 == std::string::npos ? space1 : space1 + 1);
    const std::string method = request_line.substr(0, space1);
    const std::string target = space1 == std::string::npos || space2 == std::string::npos
                                   ? std::string()
                                   : request_line.substr(space1 + 1, space2 - space1 - 1);
    const auto wanted_target = parse_connect_target(target);
    if (method != "CONNECT" || !wanted_target || wanted_target->first != target_host_ ||
        wanted_target->second != target_port_) {
        // the relay spends the user's credentials on this fetch's tunnel only
        _record_failure(fmt::format("Git 代理中转拒绝了请求: {}",
                                    log_safety::outside_text(log_safety::shortened(request_line, 200))));
        client.write_all(kBadGateway, stopping);
        return;
    }

    platform::TcpSocket upstream;
    try {
        upstream = platform::TcpSocket::connect(proxy_host_, proxy_port_, connect_timeout_, stopping);
    } catch (const std::system_error& ex) {
        // A connect cut short by a stop is not recorded, so an abandoned fetch doesn't read as a
        // proxy failure.
        if (!_stopping()) {
            _record_failure(fmt::format("无法连接代理服务器 {}: {}", proxy_shown_, log_safety::outside_text(ex.what())));
        }
        client.write_all(kBadGateway, stopping);
        return;
    }

    std::string forwarded = request_line + "\r\n";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Header names ignore case. A Proxy-Authorization line from the client is dropped so that
        // the proxy sees just the one added below.
        if (lower(lines[i]).rfind("proxy-authorization:", 0) == 0) continue;
        forwarded += lines[i] + "\r\n";
    }
    forwarded += "Proxy-Authorization: " + authorization_ + "\r\n\r\n";
    if (!upstream.write_all(forwarded, stopping)) return;

    const auto response = read_head(upstream, deadline(), stopping);
    if (!response) {
        if (!_stopping()) _record_failure(fmt::format("代理服务器 {} 没有回应连接请求", proxy_shown_));
        client.write_all(kBadGateway, stopping);
        return;
    }
    const std::string status_line = head_lines(response->first).empty() ? "" : head_lines(response->first).front();
    const auto code_start = status_line.find(' ');
    // "HTTP/1.1 200 OK" has its first space at 8, so the code is the three characters from 9. Any
    // 2xx answer opens the tunnel.
    const std::string code = code_start == std::string::npos ? "" : status_line.substr(code_start + 1, 3);
    if (code.size() != 3 || code[0] != '2') {
        // 407 is the standard answer; some proxies (tinyproxy) answer a tunnel request with
        // wrong credentials 401, which on a CONNECT can only be about the proxy's own login
        if (code == "407" || code == "401") {
            _record_failure(fmt::format("代理服务器拒绝了代理地址中的用户名和密码: {}", proxy_shown_));
        } else {
            _record_failure(fmt::format("代理服务器 {} 拒绝了连接请求: {}", proxy_shown_,
                                        log_safety::outside_text(log_safety::shortened(status_line, 200))));
        }
        // The client gets a plain 502 in place of the proxy's own answer; the actual reason is
        // kept for failure().
        client.write_all(kBadGateway, stopping);
        return;
    }
    if (!client.write_all(response->first + response->second, stopping)) return;
    // Bytes the client sent right behind its request were already taken off the socket by
    // read_head. They must go out before piping starts, or the tunnel would lose its beginning.
    if (!request->second.empty() && !upstream.write_all(request->second, stopping)) return;
    pipe_both_ways(client, upstream, stopping);
}

}  // namespace korvane::envs
