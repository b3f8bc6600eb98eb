#include "korvane/envs/ghproxy_service.h"

#include "korvane/envs/env_config.h"
#include "korvane/utils/http_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

#include <algorithm>

namespace korvane::envs {

namespace {

// An HTML link inside an escaped script string: <a href=\\\"...\\\" target=
constexpr std::string_view LINK_START = R"(<a href=\\\")";
constexpr std::string_view LINK_END = R"(\\\" target=)";
constexpr const char* FAILED = "自动获取免费代理地址失败";

// A host name has at most 253 characters.
constexpr std::size_t MAX_HOST_LENGTH = 253;
// Most of a refused candidate that goes into the log line.
constexpr std::size_t MAX_LOGGED_CANDIDATE = 300;

// "https://" + [a-zA-Z0-9.-]+ "." [a-zA-Z]{2,}, the whole text: a host name only,
// with a top-level label of at least two letters. Checked by hand in one pass (a
// regular-expression engine that recurses per character overflows the stack on
// a long candidate); an over-long host is refused before anything else.
bool is_https_host_only(std::string_view candidate) {
    constexpr std::string_view scheme = "https://";
    if (candidate.substr(0, scheme.size()) != scheme) return false;
    const std::string_view host = candidate.substr(scheme.size());
    if (host.empty() || host.size() > MAX_HOST_LENGTH) return false;
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto allowed = [&](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; };
    if (!std::all_of(host.begin(), host.end(), allowed)) return false;
    const std::size_t dot = host.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view top = host.substr(dot + 1);
    return top.size() >= 2 && std::all_of(top.begin(), top.end(), is_letter);
}

}  // namespace

GhProxyService::GhProxyService(EnvConfig& env_config, std::string listing_url)
    : env_config_(env_config), listing_url_(std::move(listing_url)) {}

GhProxyService::Extraction GhProxyService::_extract_proxy_url(const std::string& text) {
    const auto start = text.find(LINK_START);
    if (start == std::string::npos) return {false, FAILED};
    const auto end = text.find(LINK_END);
    if (end == std::string::npos) return {false, FAILED};
    if (text.find(LINK_START, end) != std::string::npos) {
        return {false, std::string(FAILED) + " 有多个 <a href> 标签"};
    }
    const auto value_start = start + LINK_START.size();
    const std::string candidate = end > value_start ? text.substr(value_start, end - value_start) : std::string();
    if (!is_https_host_only(candidate)) {
        return {false, std::string(FAILED) + " 提取域名不合法 " +
                           log_safety::outside_text(log_safety::shortened(candidate, MAX_LOGGED_CANDIDATE))};
    }
    return {true, candidate};
}

bool GhProxyService::update_proxy_url() {
    std::string text;
    try {
        text = http_utils::http_get_text(listing_url_ + GH_PROXY_LISTING_SCRIPT_PATH,
                                         {std::string("User-Agent: ") + GH_PROXY_LISTING_USER_AGENT,
                                          "Referer: " + listing_url_ + "/"},
                                         GH_PROXY_LISTING_TIMEOUT);
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, FAILED);
        return false;
    }
    const auto extraction = _extract_proxy_url(text);
    if (!extraction.ok) {
        KR_LOG_ERROR("{}", extraction.value);
        return false;
    }
    try {
        KR_LOG_INFO("自动获取免费代理地址成功 {}", extraction.value);
        env_config_.set_gh_proxy_url(extraction.value);
        return true;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, FAILED);
        return false;
    }
}

}  // namespace korvane::envs
