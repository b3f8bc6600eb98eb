#include "korvane/envs/ghproxy_service.h"

#include "korvane/envs/env_config.h"
#include "korvane/utils/http_utils.h"
#include "korvane/utils/log_utils.h"

#include <regex>

namespace korvane::envs {

namespace {

// An HTML link inside an escaped script string: <a href=\\\"...\\\" target=
constexpr std::string_view LINK_START = R"(<a href=\\\")";
constexpr std::string_view LINK_END = R"(\\\" target=)";
constexpr const char* FAILED = "自动获取免费代理地址失败";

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
    static const std::regex host_only(R"(^https://[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
    if (!std::regex_match(candidate, host_only)) {
        return {false, std::string(FAILED) + " 提取域名不合法 " + candidate};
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
