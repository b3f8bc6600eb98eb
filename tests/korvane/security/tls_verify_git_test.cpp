// libgit2 verifies the code source's certificate on every route: directly, through a
// personal proxy (the tunnel carries TLS end to end) and through the loopback relay in
// front of a proxy that wants a password. The same server with a certificate the test CA
// issued for 127.0.0.1 is fetched; one that is self-signed, issued for another host name
// or expired is refused, and nothing reaches the repository.
//
// Through a proxy, libgit2 1.8.4 refuses such a certificate and then closes the proxy
// socket before the TLS stream; with its own socket stream its close_notify polled fd -1
// with a stale time-out and never returned (ours fails the write instead), and the error
// text it leaves is the close's. The refusal is therefore reported as soon as libgit2 tells
// it: the fetch worker sends it as the result, the tag listing logs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/captured_log.h"
#include "fixtures/git_checks.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/process_helpers.h"
#include "fixtures/tinyproxy_fixture.h"
#include "fixtures/tls_certificates.h"

namespace {

namespace fs = std::filesystem;
using korvane::test::git_cli;
using korvane::test::GitHttpsServer;
using korvane::test::GitRepoBuilder;
using korvane::test::GitServiceFixture;
using korvane::test::ref_of;
using korvane::test::ScopedEnv;
using korvane::test::TempDir;
using korvane::test::TestCertificate;
using korvane::test::TestCertificateAuthority;
using korvane::test::TinyproxyFixture;

constexpr const char* kUser = "installer";
constexpr const char* kPassword = "tls-s3cret";

enum class Route { Direct, Proxy, AuthenticatingProxy };

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// One lighttpd + git http-backend serving the project with the given certificate.
struct ServedWith {
    TempDir dir;
    GitRepoBuilder src{dir.path() / "src"};
    GitHttpsServer server;
    ServedWith(const TestCertificate& certificate) {
        src.linear(2);
        git_cli(src.dir(), {"tag", "v1.2.0"});
        server.use_certificate(certificate.cert_file, certificate.key_file);
        server.start();
        server.publish("tls_project", src.dir());
    }
    std::string url() const { return server.url("tls_project"); }
};

using Case = korvane::test::CertificateCase;

class TlsVerifyGitTest : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        if (GetParam() != Route::Direct) {
            if (!TinyproxyFixture::available()) GTEST_SKIP() << "tinyproxy is not installed";
            if (GetParam() == Route::AuthenticatingProxy) proxy.require_basic_auth(kUser, kPassword);
            proxy.start();
        }
        cases = korvane::test::certificate_cases(ca);
    }
    void TearDown() override {
        EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60));
    }

    std::unique_ptr<GitServiceFixture> make_service(const std::string& url) {
        auto f = std::make_unique<GitServiceFixture>(
            std::vector<korvane::test::RepoSourceSpec>{{"primary", "Primary", url, false}});
        git_cli(f->work_dir(), {"init", "-q", "repo"});
        if (GetParam() != Route::Direct) {
            f->env_config->set_proxy_type("personal");
            const std::string credentials =
                GetParam() == Route::AuthenticatingProxy ? std::string(kUser) + ":" + kPassword + "@" : "";
            f->env_config->set_personal_proxy("http://" + credentials + "127.0.0.1:" + std::to_string(proxy.port()));
        }
        f->service->fetch_limits = {4.0, 20.0, 60.0, 2.0};
        return f;
    }

    TestCertificateAuthority ca = TestCertificateAuthority::generate();
    std::vector<Case> cases;
    TinyproxyFixture proxy;
};

TEST_P(TlsVerifyGitTest, OnlyACertificateOfATrustedCaForThisHostIsFetched) {
    ScopedEnv trust("KR_EXTRA_CA_FILE", ca.ca_file().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedWith served(c.certificate);
        auto f = make_service(served.url());
        std::string error;
        try {
            f->service->_fetch_remote_once(served.url(), nullptr, 0, 1);
        } catch (const std::exception& ex) {
            error = ex.what();
        }
        if (c.trusted) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(ref_of(f->repo_path(), "refs/remotes/origin/main"), served.src.rev_parse("main"));
        } else {
            // libgit2's own text directly, the worker's report through a proxy; either way
            // not the first-message time-out
            const bool named = lower(error).find("certificate") != std::string::npos ||
                               error.find("证书校验失败") != std::string::npos;
            EXPECT_TRUE(named) << error;
            EXPECT_EQ(ref_of(f->repo_path(), "refs/remotes/origin/main"), "");
        }
        if (GetParam() != Route::Direct) {
            // the tunnel was asked for, so the proxy really stood on the route
            EXPECT_NE(proxy.log_text().find("CONNECT 127.0.0.1:" + std::to_string(served.server.port())),
                      std::string::npos);
        }
    }
}

// The tag listing opens its own connection (no fetch worker, no relay): it verifies too.
TEST_P(TlsVerifyGitTest, TagListingVerifiesTheCertificateToo) {
    ScopedEnv trust("KR_EXTRA_CA_FILE", ca.ca_file().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedWith served(c.certificate);
        auto f = make_service(served.url());
        korvane::test::CapturedLog log;
        const auto [stable, beta] = f->service->get_latest_tag();
        if (c.trusted) {
            EXPECT_EQ(stable, "v1.2.0");
        } else {
            EXPECT_EQ(stable, "");
            bool said = false;
            for (const auto& record : log.records()) {
                if (lower(record.message).find("certificate") != std::string::npos ||
                    record.message.find("证书校验失败") != std::string::npos) {
                    said = true;
                }
            }
            EXPECT_TRUE(said) << "no log line names the certificate";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, TlsVerifyGitTest,
                         ::testing::Values(Route::Direct, Route::Proxy, Route::AuthenticatingProxy),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             switch (info.param) {
                                 case Route::Direct: return std::string("Direct");
                                 case Route::Proxy: return std::string("Proxy");
                                 case Route::AuthenticatingProxy: return std::string("AuthenticatingProxy");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
