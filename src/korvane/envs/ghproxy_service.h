#pragma once
// Finds the current address of a free GitHub download proxy by reading one script
// of the proxy's public listing page, and stores it as gh_proxy_url.

#include <chrono>
#include <string>

namespace korvane::envs {

class EnvConfig;

// Base URL of the listing page and the script that carries the current address.
inline constexpr const char* GH_PROXY_LISTING_URL = "https://ghproxy.link";
inline constexpr const char* GH_PROXY_LISTING_SCRIPT_PATH = "/js/src_views_home_HomeView_vue.js";
inline constexpr const char* GH_PROXY_LISTING_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
inline constexpr std::chrono::milliseconds GH_PROXY_LISTING_TIMEOUT{10000};

class GhProxyService {
public:
    // env_config must outlive the service. listing_url: the listing site's base URL
    // (no trailing slash).
    explicit GhProxyService(EnvConfig& env_config, std::string listing_url = GH_PROXY_LISTING_URL);

    // True when a new proxy address was found and stored; otherwise the stored one stays.
    bool update_proxy_url();

    // The address the script text names, or the log message of why there is none.
    struct Extraction {
        bool ok = false;
        std::string value;  // the address, or the error message
    };
    static Extraction _extract_proxy_url(const std::string& script_text);

private:
    EnvConfig& env_config_;
    std::string listing_url_;
};

}  // namespace korvane::envs
