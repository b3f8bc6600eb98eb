/*
 * Opens the working copy through libgit2, lets one operation at a time use it, and maintains its
 * shallow boundary file. Libgit2 is initialised once per process, and the constructor applies its
 * global settings before the service opens a repository. An operation takes an OperationLock,
 * whose outermost instance drops the cached handle so that _open_repo discovers the repository
 * again. A remote update requested meanwhile is only a flag, applied once the lock is released.
 * Failing libgit2 codes become GitError through git_check, while damaged local metadata becomes
 * LocalGitMetadataError, so callers can tell the two apart.
 */
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
#include "korvane/platform/root_certificates.h"

#include <git2/sys/errors.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_progress.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"

namespace korvane::envs {

// ---------------------------------------------------------------------------
// errors

GitError::GitError(int code, int klass, const std::string& message, bool object_lookup)
    : std::runtime_error(message), code_(code), klass_(klass), object_lookup_(object_lookup) {}

LocalGitMetadataError::LocalGitMetadataError(const std::string& message, std::exception_ptr cause)
    : std::runtime_error(message), cause_(std::move(cause)) {}

// An exception_ptr cannot be inspected directly, so the cause is rethrown and caught here to read
// its text. No cause gives an empty string.
std::string LocalGitMetadataError::cause_message() const {
    if (!cause_) return {};
    try {
        std::rethrow_exception(cause_);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown";
    }
}

// Call it straight after the libgit2 function: git_error_last reports the thread's latest error,
// which a further call may replace. Zero and positive codes pass. object_lookup travels with the
// error so that _is_missing_object_error can accept a message that is nothing but an object id.
void git_check(int rc, bool object_lookup) {
    if (rc >= 0) return;
    const git_error* err = git_error_last();
    // libgit2 quotes URLs in its messages; a remote or proxy URL may carry credentials
    std::string message = err && err->message ? log_safety::mask_url_credentials(err->message)
                                              : fmt::format("libgit2 error {}", rc);
    const int klass = err ? err->klass : GIT_ERROR_NONE;
    throw GitError(rc, klass, message, object_lookup);
}

// The extra byte holds the terminating NUL that git_oid_tostr writes after the hex digits.
std::string oid_to_hex(const git_oid& oid) {
    char buf[GIT_OID_MAX_HEXSIZE + 1] = {};
    git_oid_tostr(buf, sizeof(buf), &oid);
    return buf;
}

namespace {

const char* git_code_name(int code) {
    switch (code) {
        case GIT_ENOTFOUND: return "ENOTFOUND";
        case GIT_EEXISTS: return "EEXISTS";
        case GIT_EUSER: return "EUSER";
        case GIT_ECERTIFICATE: return "ECERTIFICATE";
        case GIT_ENOTSUPPORTED: return "ENOTSUPPORTED";
        case GIT_TIMEOUT: return "ETIMEOUT";
        case GIT_EAUTH: return "EAUTH";
        case GIT_ELOCKED: return "ELOCKED";
        case GIT_EINVALIDSPEC: return "EINVALIDSPEC";
        default: return "ERROR";
    }
}

}  // namespace

namespace {

// Picks a label by the dynamic type; a type not listed is reported as RuntimeError. A GitError
// also shows its code, so a missing reference reads GitError[-3/ENOTFOUND] followed by the
// message.
std::string describe_failure_unmasked(const std::exception& ex) {
    if (const auto* git = dynamic_cast<const GitError*>(&ex)) {
        return fmt::format("GitError[{}/{}]: {}", git->code(), git_code_name(git->code()), git->what());
    }
    if (dynamic_cast<const LocalGitMetadataError*>(&ex)) return fmt::format("LocalGitMetadataError: {}", ex.what());
    if (dynamic_cast<const ShallowSnapshotError*>(&ex)) return fmt::format("ShallowSnapshotError: {}", ex.what());
    if (dynamic_cast<const GitFetchTimeoutError*>(&ex)) return fmt::format("GitFetchTimeoutError: {}", ex.what());
    if (dynamic_cast<const GitWorkingCopyBusyError*>(&ex)) {
        return fmt::format("GitWorkingCopyBusyError: {}", ex.what());
    }
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&ex)) return fmt::format("FileSystemError: {}", ex.what());
    return fmt::format("RuntimeError: {}", ex.what());
}

}  // namespace

// Masking is done on the finished text because not every message has passed through git_check:
// _open_repo, for one, builds a GitError from libgit2's raw text.
std::string describe_failure(const std::exception& ex) {
    return log_safety::mask_url_credentials(describe_failure_unmasked(ex));
}

// ---------------------------------------------------------------------------
// helpers

namespace detail {

std::string random_uuid_hex() {
    // One generator per thread, so concurrent callers need no lock.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uint64_t hi = gen();
    std::uint64_t lo = gen();
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
    // Both halves are padded to 16 digits, giving 32 hex characters without dashes.
    return fmt::format("{:016x}{:016x}", hi, lo);
}

std::string random_suffix(std::size_t length) {
    static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    // The array holds 37 usable characters and a NUL, so sizeof is 38 and the last valid index is
    // 36.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(chars) - 2);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(chars[pick(gen)]);
    return out;
}

git_oid oid_from_hex(const std::string& hex) {
    git_oid oid;
    git_check(git_oid_fromstr(&oid, hex.c_str()));
    return oid;
}

// No value covers two cases: the reference does not exist, or it is symbolic and so has no object
// id of its own. Other lookup errors are thrown.
std::optional<git_oid> reference_target(git_repository* repo, const std::string& name) {
    git_reference* raw = nullptr;
    const int rc = git_reference_lookup(&raw, repo, name.c_str());
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    git_check(rc);
    ReferencePtr ref(raw);
    const git_oid* target = git_reference_target(ref.get());
    if (!target) return std::nullopt;
    // The id belongs to the reference object, so it is copied out before ref releases it.
    return *target;
}

void set_reference(git_repository* repo, const std::string& name, const git_oid& target, const char* log_message) {
    git_reference* raw = nullptr;
    // The 1 forces the write, so an existing reference of that name is moved instead of raising an
    // error.
    git_check(git_reference_create(&raw, repo, name.c_str(), &target, 1, log_message));
    git_reference_free(raw);
}

// False means there was nothing to delete; a lookup or a deletion that fails otherwise throws.
bool delete_reference_if_exists(git_repository* repo, const std::string& name) {
    git_reference* raw = nullptr;
    const int rc = git_reference_lookup(&raw, repo, name.c_str());
    if (rc == GIT_ENOTFOUND) return false;
    git_check(rc);
    ReferencePtr ref(raw);
    git_check(git_reference_delete(ref.get()));
    return true;
}

// A lookup error of whatever kind counts as absent, so this never throws a GitError.
bool remote_exists(git_repository* repo, const std::string& name) {
    git_remote* raw = nullptr;
    const int rc = git_remote_lookup(&raw, repo, name.c_str());
    if (rc == 0) {
        git_remote_free(raw);
        return true;
    }
    return false;
}

// Meant for cleanup paths: a null repository is accepted and the result of the deletion is
// dropped, so it cannot hide an error already under way.
void delete_remote_quietly(git_repository* repo, const std::string& name) {
    if (!repo) return;
    if (remote_exists(repo, name)) (void)git_remote_delete(repo, name.c_str());
}

void set_config_string(git_repository* repo, const std::string& key, const std::string& value) {
    git_config* raw = nullptr;
    git_check(git_repository_config(&raw, repo));
    ConfigPtr config(raw);
    git_check(git_config_set_string(config.get(), key.c_str(), value.c_str()));
}

// Separates user and password from a proxy address, because libgit2 wants them through a callback.
// An authority of u:p%40x@host:80 yields user u, password p@x and an address containing only
// host:80. Without a scheme or an '@' the address is returned whole and user stays unset, which
// the callers test before they install the callback.
ProxyAddress split_proxy_credentials(const std::string& proxy_url) {
    ProxyAddress out;
    out.url = proxy_url;
    const auto scheme_end = proxy_url.find("://");
    if (scheme_end == std::string::npos) return out;
    const auto authority_start = scheme_end + 3;
    // The authority ends at the first of these characters, so an '@' in a path or query is not
    // mistaken for user information.
    const auto authority_end = proxy_url.find_first_of("/?#", authority_start);
    const std::string authority = proxy_url.substr(authority_start, authority_end == std::string::npos
                                                                        ? std::string::npos
                                                                        : authority_end - authority_start);
    // the last '@' ends the user information: a password may hold an unencoded '@'
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return out;
    const std::string userinfo = authority.substr(0, at);
    // The first colon divides the two parts, so a password may contain further colons: a:b:c is
    // user a with password b:c.
    const auto colon = userinfo.find(':');
    const auto decode = [](const std::string& text) {
        std::string decoded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Both digits are checked before std::stoi, which would throw on text that is not hex.
            // An incomplete escape, such as the % at the end of 50%, is copied as it stands.
            if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                decoded.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                decoded.push_back(text[i]);
            }
        }
        return decoded;
    };
    // With no colon, substr receives npos as its length and the whole user information becomes the
    // user name.
    out.user = decode(userinfo.substr(0, colon));
    out.password = colon == std::string::npos ? std::string() : decode(userinfo.substr(colon + 1));
    out.url = proxy_url.substr(0, authority_start) + authority.substr(at + 1) +
              (authority_end == std::string::npos ? std::string() : proxy_url.substr(authority_end));
    return out;
}

namespace {

// libgit2 does not use the credentials of a proxy URL (the proxy then answers 407 and the
// transfer ends in a confusing error): they are handed over when the proxy asks, once.
struct ProxyCredentialsPayload {
    const ProxyAddress* address = nullptr;
    // Counts how often the proxy has asked during one transfer; proxy_credentials_cb answers the
    // first request only.
    int attempts = 0;
};

// GIT_PASSTHROUGH tells libgit2 that this callback has no credential to offer, either because the
// address named no user or because the proxy does not take a plain user name and password.
int proxy_credentials_cb(git_credential** out, const char*, const char*, unsigned int allowed_types, void* payload) {
    auto* state = static_cast<ProxyCredentialsPayload*>(payload);
    if (!state || !state->address || !state->address->user) return GIT_PASSTHROUGH;
    if (!(allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) return GIT_PASSTHROUGH;
    // Being asked again means the first answer was refused. Returning the same credential would
    // repeat the exchange, so the second request ends the transfer with a readable error.
    if (state->attempts++ > 0) {
        git_error_set_str(GIT_ERROR_NET, "代理服务器拒绝了代理地址中的用户名和密码");
        return GIT_EAUTH;
    }
    return git_credential_userpass_plaintext_new(out, state->address->user->c_str(),
                                                 state->address->password.c_str());
}

}  // namespace

// Runs one fetch and returns libgit2's raw code, so the caller has to check it. Tags are not
// downloaded, and without a proxy argument the connection is direct.
int remote_fetch(git_remote* remote, const std::vector<std::string>& refspecs, FetchProgressRemoteCallbacks& adapter,
                 int depth, bool update_fetchhead, const std::optional<std::string>& proxy) {
    // git_strarray takes mutable char pointers, hence the copy. The vector must not change after
    // its pointers are collected, or they would dangle.
    std::vector<std::string> specs_storage = refspecs;
    std::vector<char*> specs;
    for (auto& s : specs_storage) specs.push_back(s.data());
    git_strarray spec_array{specs.data(), specs.size()};
    git_fetch_options opts;
    // Initialisation writes the defaults over the whole structure, so it has to come before the
    // callbacks, depth and proxy are set.
    git_fetch_options_init(&opts, GIT_FETCH_OPTIONS_VERSION);
    adapter.install(opts.callbacks);
    opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    opts.update_fetchhead = update_fetchhead ? 1 : 0;
    opts.depth = depth;
    // Both are declared outside the branch because opts keeps raw pointers into them until
    // git_remote_fetch returns.
    ProxyAddress address;
    ProxyCredentialsPayload credentials;
    if (proxy) {
        address = split_proxy_credentials(*proxy);
        credentials.address = &address;
        opts.proxy_opts.type = GIT_PROXY_SPECIFIED;
        opts.proxy_opts.url = address.url.c_str();
        if (address.user) {
            opts.proxy_opts.credentials = proxy_credentials_cb;
            opts.proxy_opts.payload = &credentials;
        }
    } else {
        opts.proxy_opts.type = GIT_PROXY_NONE;
    }
    return git_remote_fetch(remote, &spec_array, &opts, nullptr);
}

// Gives a path one spelling, in UTF-8 with forward slashes, so that it can be compared as text.
// When a step fails, the form reached before it is used instead of raising an error. The trailing
// slash is cut, except for the root itself.
std::string canonical_text(const std::filesystem::path& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    auto canon = std::filesystem::weakly_canonical(abs, ec);
    if (ec) canon = abs;
    const std::u8string u8 = canon.generic_u8string();
    std::string text(u8.begin(), u8.end());
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The caller must keep the returned pointer for as long as opts is in use: the address text and
// the callback payload live in it, and opts only points at them. Null is returned when there is no
// proxy and nothing to keep alive.
std::shared_ptr<void> apply_proxy_options(git_proxy_options& opts, const std::optional<std::string>& proxy) {
    if (!proxy) {
        opts.type = GIT_PROXY_NONE;
        return nullptr;
    }
    struct Holder {
        ProxyAddress address;
        ProxyCredentialsPayload credentials;
    };
    auto holder = std::make_shared<Holder>();
    holder->address = split_proxy_credentials(*proxy);
    // This points into the same heap object, which copying the shared_ptr does not move, so it
    // stays valid as long as the holder.
    holder->credentials.address = &holder->address;
    opts.type = GIT_PROXY_SPECIFIED;
    opts.url = holder->address.url.c_str();
    if (holder->address.user) {
        opts.credentials = proxy_credentials_cb;
        opts.payload = &holder->credentials;
    }
    return holder;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// process-wide libgit2 settings

namespace {

std::once_flag g_libgit2_init_once;
// Guards g_fetch_timeout_configured, and is held while the options are set so that two services do
// not interleave.
std::mutex g_timeout_mutex;
bool g_fetch_timeout_configured = false;
std::mutex g_ca_mutex;
// The last value libgit2 accepted, guarded by g_ca_mutex. A failed load is not recorded, so the
// next service tries it again.
std::optional<std::string> g_applied_extra_ca;

constexpr const char* TIMEOUT_OPTION_NAMES[] = {"server_connect_timeout", "server_timeout"};

// libgit2 on OpenSSL (the Windows build) reads no system store of its own: the system's root
// certificates are handed to it one by one. Elsewhere the list is empty and libgit2 reads the
// system's certificate folder.
void trust_system_roots() {
#if LIBGIT2_VER_MAJOR > 1 || (LIBGIT2_VER_MAJOR == 1 && LIBGIT2_VER_MINOR >= 9)
    for (const std::string& der : platform::system_root_certificates()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        // d2i_X509 moves the pointer it is given past the parsed data, which is why it gets the
        // local bytes. Entries that do not parse are skipped.
        X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
        if (cert == nullptr) continue;
        const int rc = git_libgit2_opts(GIT_OPT_ADD_SSL_X509_CERT, cert);
        // The certificate store takes its own reference, so the one made here is released whether
        // or not the option succeeded.
        X509_free(cert);
        if (rc < 0) {
            const git_error* err = git_error_last();
            KR_LOG_WARNING("加载系统根证书失败: {}", err && err->message ? err->message : "");
            // The first refusal ends the loop, which keeps the log to one warning instead of one
            // for each certificate.
            return;
        }
    }
#endif  // older libgit2 (the Linux builds' 1.8) has no such option, and reads a folder there
}

void ensure_libgit2_initialised() {
    std::call_once(g_libgit2_init_once, [] {
        // The library has to be running before the stream is registered or an option is set, so
        // this stays first.
        git_libgit2_init();
        detail::register_socket_stream();
        trust_system_roots();
    });
}

// An extra trusted CA file named by KR_EXTRA_CA_FILE joins the system store. The option
// replaces the whole store, so the file and the system directory go in one call.
void apply_extra_ca_file() {
    const auto value = platform::get_env_var("KR_EXTRA_CA_FILE");
    std::lock_guard lock(g_ca_mutex);
    if (!value || value->empty()) return;
    // A value already applied is skipped, so creating further services does not load the file
    // again.
    if (g_applied_extra_ca && *g_applied_extra_ca == *value) return;
    const auto ca_dir = platform::system_ca_directory();
    if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, value->c_str(), ca_dir ? ca_dir->c_str() : nullptr) < 0) {
        const git_error* err = git_error_last();
        KR_LOG_WARNING("加载额外 CA 证书失败: {} ({})", *value, err && err->message ? err->message : "");
        return;
    }
    g_applied_extra_ca = *value;
}

}  // namespace

// These options belong to the process, not to one repository, so they hold for every GitService
// and for other libgit2 use in the program.
void GitService::_ensure_config_search_path() {
    ensure_libgit2_initialised();
    // These are the levels outside the repository itself. _open_repo depends on this setting when
    // it blames a configuration error on the working copy.
    for (int level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_GLOBAL,
                      GIT_CONFIG_LEVEL_XDG}) {
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    }
    // With ownership validation on, libgit2 refuses to open a repository whose directory belongs
    // to another user.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    apply_extra_ca_file();
}

// Sets the two server timeouts for the whole process on the first call; nothing is restored
// afterwards, and later calls return at the flag.
void GitService::_temporary_fetch_timeout_context() {
    ensure_libgit2_initialised();
    std::lock_guard lock(g_timeout_mutex);
    if (g_fetch_timeout_configured) return;
    // The constant is in seconds and libgit2 expects milliseconds, so 20 would become 20000.
    const int millis = static_cast<int>(REMOTE_FETCH_IDLE_TIMEOUT * 1000);
    // The values logged are read back from libgit2. This text stays when the library lacks the
    // option or rejects it.
    std::string effective[2] = {"不可用", "不可用"};
#if LIBGIT2_VER_MAJOR > 1 || (LIBGIT2_VER_MAJOR == 1 && LIBGIT2_VER_MINOR >= 7)
    int value = 0;
    if (git_libgit2_opts(GIT_OPT_SET_SERVER_CONNECT_TIMEOUT, millis) == 0 &&
        git_libgit2_opts(GIT_OPT_GET_SERVER_CONNECT_TIMEOUT, &value) == 0) {
        effective[0] = std::to_string(value);
    }
    if (git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, millis) == 0 &&
        git_libgit2_opts(GIT_OPT_GET_SERVER_TIMEOUT, &value) == 0) {
        effective[1] = std::to_string(value);
    }
#else
    (void)millis;
#endif
    KR_LOG_INFO("Git fetch 超时设置: {}={}ms, {}={}ms", TIMEOUT_OPTION_NAMES[0], effective[0],
                TIMEOUT_OPTION_NAMES[1], effective[1]);
    // Set even if an option was rejected, so the attempt and its log line happen once per process.
    g_fetch_timeout_configured = true;
}

// ---------------------------------------------------------------------------
// construction and opening

GitService::GitService(EnvConfig& env_config_ref, RepoConfig& repo_config_ref,
                       const std::optional<std::string>& dir)
    : env_config(env_config_ref), repo_config(repo_config_ref) {
    const fs::path work_dir = os_utils::get_work_dir();
    fs::path path = dir ? platform::path_from_utf8(*dir) : work_dir;
    // A relative directory is resolved against the program's work directory, not the process's
    // current one, which may differ.
    if (path.is_relative()) path = work_dir / path;
    // Normalising removes dot segments as text, so a/../b under work directory W becomes W/b.
    // Trailing separators are cut afterwards, with at least one character kept so that a root
    // survives.
    repo_dir = platform::path_to_utf8(fs::absolute(path).lexically_normal());
    while (repo_dir.size() > 1 && (repo_dir.back() == '/' || repo_dir.back() == '\\')) repo_dir.pop_back();
    _ensure_config_search_path();
}

GitService::~GitService() = default;

// ---------------------------------------------------------------------------
// one operation at a time

GitService::OperationLock::OperationLock(GitService& service) : service_(service) {
    // The first attempt does not block; it is there so that a wait can be logged before it begins.
    if (!service_._operation_mutex.try_lock()) {
        KR_LOG_INFO("本服务的另一项 Git 操作正在进行，等待其结束: {}", service_.repo_dir);
        service_._operation_mutex.lock();
    }
    // a handle kept from an earlier operation may name a git directory that is gone or changed
    if (service_._operation_depth++ == 0) service_._drop_cached_repo();
}

GitService::OperationLock::~OperationLock() {
    // The depth is changed only with the mutex held, so the result is taken before the unlock and
    // kept in a local.
    const bool outermost = --service_._operation_depth == 0;
    service_._operation_mutex.unlock();
    // Looked at after the release: an update asked for later finds the lock free itself.
    if (outermost) service_._apply_wanted_remote_update();
}

// Returns false when another thread holds the service; that thread sees the flag when its
// outermost lock ends. The mutex is released at the end of each pass, before the flag is read
// again, so a request made during an update, whose own attempt found the mutex taken, is picked up
// by the next pass.
bool GitService::_apply_wanted_remote_update() {
    while (_remote_update_wanted.load()) {
        std::unique_lock lock(_operation_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        // Another thread may have served the request between the first look and the lock, in which
        // case there is nothing left to do.
        if (!_remote_update_wanted.exchange(false)) break;
        // Raising the depth makes an OperationLock taken inside the update count as nested, so its
        // destructor does not start this function again.
        ++_operation_depth;
        try {
            _update_remote_now();
        } catch (...) {
            // _update_remote_now logs its own failures; nothing may leave a releasing guard
        }
        --_operation_depth;
    }
    return true;
}

void GitService::update_remote() {
    // The GUI thread must not wait for a fetch of tens of seconds: the wish is recorded, and
    // whoever holds the service applies it when its operation ends.
    _remote_update_wanted.store(true);
    if (!_apply_wanted_remote_update()) {
        KR_LOG_INFO("代码同步或检查正在进行，远程仓库地址在其结束后更新");
    }
}

void GitService::_drop_cached_repo() {
    // Pointers handed out earlier by _open_repo are invalid after this.
    _repo.reset();  // git_repository_free cannot fail
}

namespace detail {

// Returns the git directory that belongs to repo_dir, or no value for every discovery error.
// Without the ceiling, a plain folder inside some other repository would be taken for part of it.
std::optional<std::string> discover_git_dir(const std::string& repo_dir) {
    // The folder above repo_dir is a ceiling: discovery looks at repo_dir and stops there.
    std::error_code ec;
    const fs::path start = fs::absolute(platform::path_from_utf8(repo_dir), ec).lexically_normal();
    // A path ending in a separator has no file name, so one more parent step is needed: both a/b
    // and a/b/ must give a.
    fs::path parent = (start.has_filename() ? start : start.parent_path()).parent_path();
    const fs::path resolved = fs::weakly_canonical(parent, ec);
    if (!ec) parent = resolved;
    const std::string ceiling = platform::path_to_utf8(parent);
    git_buf buf = GIT_BUF_INIT;
    const int rc = git_repository_discover(&buf, repo_dir.c_str(), 0, ceiling.empty() ? nullptr : ceiling.c_str());
    if (rc < 0) {
        git_buf_dispose(&buf);
        return std::nullopt;
    }
    std::string out(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    return out;
}

}  // namespace detail

using detail::discover_git_dir;

// Returns the cached handle, or discovers and opens the repository. _repo keeps ownership: callers
// must not free the pointer, nor use it after a refresh. When opening fails, the local files are
// examined to decide whether the working copy itself is damaged.
git_repository* GitService::_open_repo(bool refresh) {
    if (refresh) _drop_cached_repo();
    if (_repo) return _repo.get();
    const auto git_dir = discover_git_dir(repo_dir);
    if (!git_dir) {
        throw GitError(GIT_ENOTFOUND, GIT_ERROR_REPOSITORY, fmt::format("目录 {} 不是有效的 Git 仓库", repo_dir));
    }
    git_repository* raw = nullptr;
    const int rc = git_repository_open(&raw, git_dir->c_str());
    if (rc < 0) {
        const git_error* err = git_error_last();
        // Libgit2's error is copied before the checks below, which might otherwise replace it.
        GitError open_error(rc, err ? err->klass : GIT_ERROR_NONE,
                            err && err->message ? err->message : "无法打开 Git 仓库");
        try {
            // Parsed only for its verdict: a malformed shallow file explains the failed open and
            // becomes the cause of the new error. A valid or absent one lets the original error go
            // on.
            _parse_shallow_snapshot(_read_shallow_snapshot(platform::path_from_utf8(*git_dir) / "shallow"));
        } catch (const ShallowSnapshotError&) {
            throw LocalGitMetadataError(SHALLOW_METADATA_CORRUPTED, std::current_exception());
        }
        // Only the repository's own configuration is read (the search paths are empty):
        // one that does not parse is damage of this working copy, no source can mend it.
        if (open_error.klass() == GIT_ERROR_CONFIG) {
            KR_LOG_ERROR("本地 Git 元数据损坏: 配置文件无法解析 ({})", open_error.what());
            throw LocalGitMetadataError(CONFIG_CORRUPTED, std::make_exception_ptr(open_error));
        }
        throw open_error;
    }
    _repo.reset(raw);
    return _repo.get();
}

// Only looks for a git directory and opens nothing, so a damaged repository still counts as
// existing.
bool GitService::check_repo_exists() const {
    return discover_git_dir(repo_dir).has_value();
}

// ---------------------------------------------------------------------------
// metadata locations

fs::path GitService::_get_git_dir(git_repository* repo) {
    // libgit2 ends this path with a slash. Left in place, parent_path would merely strip the slash
    // instead of going up one folder.
    std::string path = git_repository_path(repo);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return platform::path_from_utf8(path);
}

// A linked worktree has its own git directory, with a commondir file naming the shared one where
// the objects are. For a git directory R/.git/worktrees/w, a content of ../.. leads to
// R/.git/objects.
fs::path GitService::_get_object_dir(const fs::path& git_dir) {
    const fs::path commondir = git_dir / "commondir";
    std::error_code ec;
    if (fs::is_regular_file(commondir, ec)) {
        std::ifstream in(commondir, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        std::string text = content.str();
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        // The file normally ends in a newline, which would otherwise become part of the path.
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        fs::path common = platform::path_from_utf8(text);
        if (common.is_relative()) common = git_dir / common;
        return platform::path_from_utf8(detail::canonical_text(common)) / "objects";
    }
    return git_dir / "objects";
}

fs::path GitService::_get_shallow_file(const fs::path& git_dir) {
    // The shallow file lies beside the objects folder, so in a linked worktree the shared one is
    // used.
    return _get_object_dir(git_dir).parent_path() / "shallow";
}

// ---------------------------------------------------------------------------
// shallow snapshots

std::vector<std::string> GitService::_parse_shallow_snapshot(const ShallowSnapshot& snapshot) {
    std::vector<std::string> oids;
    // A missing file and an empty one both mean that there are no boundaries.
    if (!snapshot || snapshot->empty()) return oids;
    const std::string& bytes = *snapshot;
    // Requiring a final LF also guarantees that the search in the loop below finds a line end each
    // time.
    if (bytes.find('\r') != std::string::npos || bytes.back() != '\n') {
        throw ShallowSnapshotError("shallow 文件必须使用 LF 行尾");
    }
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        // A blank line has length 0 and is rejected too, so each entry is a full id of 40 hex
        // digits.
        const bool valid = line.size() == GIT_OID_SHA1_HEXSIZE &&
                           std::all_of(line.begin(), line.end(), [](unsigned char c) {
                               return c < 0x80 && std::isxdigit(c);
                           });
        if (!valid) throw ShallowSnapshotError("shallow 文件包含无效 OID");
        // One letter case lets _merge_shallow_snapshots find duplicates by comparing text.
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
        oids.push_back(std::move(line));
    }
    return oids;
}

// Ends the last id with LF as well, because _parse_shallow_snapshot rejects text without it.
std::string GitService::_serialize_shallow_snapshot(const std::vector<std::string>& oids) {
    std::string out;
    for (const auto& oid : oids) {
        out += oid;
        out += '\n';
    }
    return out;
}

// No snapshot deletes the file, and a file already gone is no error. Otherwise the content goes to
// a temporary file that is renamed over the target, so a failed write leaves the previous file as
// it was.
void GitService::_write_shallow_snapshot(const fs::path& path, const ShallowSnapshot& snapshot) {
    std::error_code ec;
    if (!snapshot) {
        fs::remove(path, ec);
        if (ec) throw fs::filesystem_error("删除 shallow 文件失败", path, ec);
        return;
    }
    // The temporary file sits in the target's own folder because a rename cannot cross file
    // systems.
    const fs::path temp = path.parent_path() /
                          platform::path_from_utf8(platform::path_to_utf8(path.filename()) + ".korvane-" + detail::random_uuid_hex() + ".tmp");
    // Removes the temporary file on every exit by exception. After a successful rename that name
    // no longer exists and the removal does nothing.
    struct TempRemover {
        fs::path p;
        ~TempRemover() {
            std::error_code ignored;
            fs::remove(p, ignored);
        }
    } remover{temp};
    {
        // the system's own error reaches the message ("No space left on device", not a
        // stream's generic failure)
        const auto fail = [&temp](int err) {
            throw fs::filesystem_error("写入 shallow 临时文件失败", temp,
                                       std::error_code(err != 0 ? err : EIO, std::generic_category()));
        };
        errno = 0;
        std::FILE* out = platform::open_file(temp, "wb");
        if (!out) fail(errno);
        const bool written = std::fwrite(snapshot->data(), 1, snapshot->size(), out) == snapshot->size() &&
                             std::fflush(out) == 0;
        // Saved at once, since fclose may change errno. The stream is closed even after a failed
        // write, so the file can then be removed on Windows too.
        const int write_error = errno;
        errno = 0;
        const bool closed = std::fclose(out) == 0;
        if (!written) fail(write_error);
        if (!closed) fail(errno);
    }
    // Placed after the inner block, so the stream is closed and its buffered data handed over
    // before the name changes.
    fs::rename(temp, path);
}

ShallowSnapshot GitService::_read_shallow_snapshot(const fs::path& path) {
    std::error_code ec;
    // A missing file gives no value, while an empty one gives an empty string; _sync_shallow_file
    // relies on that difference.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Keeps the earlier order and appends only ids not yet present: a, b merged with b, c gives a, b,
// c. Without a fetched snapshot the prior boundaries remain. Either side being malformed throws.
std::string GitService::_merge_shallow_snapshots(const std::string& prior, const ShallowSnapshot& fetched) {
    std::vector<std::string> merged = _parse_shallow_snapshot(prior);
    for (auto& oid : _parse_shallow_snapshot(fetched)) {
        if (std::find(merged.begin(), merged.end(), oid) == merged.end()) merged.push_back(std::move(oid));
    }
    return _serialize_shallow_snapshot(merged);
}

// Carries the boundaries from the temporary repository into the working copy. An authoritative
// result, or one with no earlier boundaries, replaces the file; otherwise the two sets are merged.
// All parsing comes before the write, so invalid input leaves the existing file alone.
void GitService::_sync_shallow_file(git_repository* repo, const fs::path& temp_repo_dir,
                                    const ShallowSnapshot& prior_snapshot, bool authoritative) {
    const ShallowSnapshot fetched = _read_shallow_snapshot(temp_repo_dir / "shallow");
    ShallowSnapshot final_snapshot;
    if (authoritative || !prior_snapshot || prior_snapshot->empty()) {
        // Called only for its check; the fetched bytes are then used unchanged.
        _parse_shallow_snapshot(fetched);
        // An empty result stays without a value, so the write below deletes the file instead of
        // leaving an empty one.
        if (fetched && !fetched->empty()) final_snapshot = fetched;
    } else {
        final_snapshot = _merge_shallow_snapshots(*prior_snapshot, fetched);
    }
    const fs::path path = _get_shallow_file(_get_git_dir(repo));
    // an unchanged file is not written again (on a full disk that write would fail)
    if (_read_shallow_snapshot(path) == final_snapshot) return;
    _write_shallow_snapshot(path, final_snapshot);
}

// ---------------------------------------------------------------------------
// error tests

bool GitService::_is_missing_object_error(const std::exception& error) {
    const auto* git = dynamic_cast<const GitError*>(&error);
    // This code is also used for missing references and remotes, so the message has to show that
    // an object was meant.
    if (!git || git->code() != GIT_ENOTFOUND) return false;
    const std::string message = git->what();
    if (message.find("object not found") != std::string::npos) return true;
    // A message that is only an id proves nothing by itself; it counts when git_check was told
    // that the call looked up an object.
    if (!git->object_lookup()) return false;
    static const std::regex bare_id("^'?[0-9a-f]{40}'?$");
    // The pattern allows a quote at either end separately, so the second test demands both or
    // neither. It runs only after a match, when the text cannot be empty.
    return std::regex_match(message, bare_id) &&
           (message.front() == '\'') == (message.back() == '\'');
}

bool GitService::_is_missing_object_error(std::exception_ptr error) {
    if (!error) return false;
    try {
        // Rethrown to reach the exception object, which the other overload then examines; anything
        // not derived from std::exception counts as a different error.
        std::rethrow_exception(error);
    } catch (const std::exception& ex) {
        return _is_missing_object_error(ex);
    } catch (...) {
        return false;
    }
}

}  // namespace korvane::envs
