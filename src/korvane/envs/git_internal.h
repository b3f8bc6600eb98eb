#pragma once
// Small helpers shared by the git service's source files (not a public interface).

#include <git2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvane::envs {
class FetchProgressRemoteCallbacks;
}

namespace korvane::envs::detail {

struct RemoteDeleter {
    void operator()(git_remote* r) const noexcept { git_remote_free(r); }
};
struct ReferenceDeleter {
    void operator()(git_reference* r) const noexcept { git_reference_free(r); }
};
struct CommitDeleter {
    void operator()(git_commit* c) const noexcept { git_commit_free(c); }
};
struct ObjectDeleter {
    void operator()(git_object* o) const noexcept { git_object_free(o); }
};
struct RevwalkDeleter {
    void operator()(git_revwalk* w) const noexcept { git_revwalk_free(w); }
};
struct ConfigDeleter {
    void operator()(git_config* c) const noexcept { git_config_free(c); }
};
using RemotePtr = std::unique_ptr<git_remote, RemoteDeleter>;
using ReferencePtr = std::unique_ptr<git_reference, ReferenceDeleter>;
using CommitPtr = std::unique_ptr<git_commit, CommitDeleter>;
using ObjectPtr = std::unique_ptr<git_object, ObjectDeleter>;
using RevwalkPtr = std::unique_ptr<git_revwalk, RevwalkDeleter>;
using ConfigPtr = std::unique_ptr<git_config, ConfigDeleter>;

// The git directory of the working copy at repo_dir (repo_dir/.git, or repo_dir itself when
// it is a git directory); nullopt when there is none. Discovery never climbs above repo_dir:
// an install directory that lies inside someone else's working copy is not that working
// copy, and nothing here may fetch into, check out or rebuild the enclosing repository.
std::optional<std::string> discover_git_dir(const std::string& repo_dir);

// Puts the plain TCP stream under libgit2's HTTP and TLS connections (git_socket_stream.cpp).
void register_socket_stream();

// Name prefixes of what an import leaves in the real repository while it runs.
inline constexpr const char* IMPORT_REMOTE_PREFIX = "korvane-fetch-";
inline constexpr const char* IMPORT_PACK_TEMP_PREFIX = "tmp_korvane_";

// 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string random_uuid_hex();
// Random suffix of letters, digits and underscores.
std::string random_suffix(std::size_t length = 8);

git_oid oid_from_hex(const std::string& hex);
std::optional<git_oid> reference_target(git_repository* repo, const std::string& name);
void set_reference(git_repository* repo, const std::string& name, const git_oid& target, const char* log_message);
// Deletes the reference when it exists; true when one was deleted.
bool delete_reference_if_exists(git_repository* repo, const std::string& name);
// Deletes the remote when it exists; errors ignored.
void delete_remote_quietly(git_repository* repo, const std::string& name);
bool remote_exists(git_repository* repo, const std::string& name);
void set_config_string(git_repository* repo, const std::string& key, const std::string& value);
// A proxy URL split into the URL without user information and its (percent-decoded)
// credentials: "http://bob:s%40cret@host:8080" -> "http://host:8080", bob, s@cret.
struct ProxyAddress {
    std::string url;
    std::optional<std::string> user;  // none when the URL carries no user information
    std::string password;
};
ProxyAddress split_proxy_credentials(const std::string& proxy_url);

// Fetches the refspecs through the remote with the adapter as callbacks and no tags:
// `depth` 0 fetches the whole history, a proxy address goes through that proxy and
// none connects directly. Returns libgit2's result code (read its error on this thread).
int remote_fetch(git_remote* remote, const std::vector<std::string>& refspecs, FetchProgressRemoteCallbacks& adapter,
                 int depth, bool update_fetchhead, const std::optional<std::string>& proxy = std::nullopt);
// The first checkout of `tree` into a working tree with an unborn HEAD and an empty index,
// without filters: writes, on several threads, every file of the tree that has nothing in its
// way, records them in the index and writes it (git_fresh_checkout.cpp). Returns how many
// entries of the tree it left for libgit2's checkout to write (links, submodules, paths where
// something lies, failed writes); nullopt when it wrote nothing and left everything (the
// index is not empty, or the system is not one it writes on).
std::optional<std::size_t> write_fresh_files(git_repository* repo, git_tree* tree);

// For a hard reset from `from` to `to` without filters: writes, on several threads, the files
// the move adds or changes that `changed` (the working tree's changes against `from`) does
// not list, replacing a plain file there (it holds what `from` has) and never anything else;
// records them in the index and writes it. `rest` lists every other path the move or
// `changed` touches, for libgit2's reset to take care of; nothing written leaves `rest` empty.
// nullopt when it looked at nothing (the system is not one it writes on).
struct PartialWrite {
    std::size_t written = 0;
    std::vector<std::string> rest;
};
std::optional<PartialWrite> write_missing_files(git_repository* repo, git_tree* from, git_tree* to,
                                                const std::set<std::string>& changed);

// Absolute, canonical text of a path (weakly canonical when it does not exist).
std::string canonical_text(const std::filesystem::path& path);

}  // namespace korvane::envs::detail
