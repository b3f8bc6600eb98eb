#pragma once
// Error kinds of the git working copy and the libgit2 call wrapper.

#include <exception>
#include <stdexcept>
#include <string>

struct git_oid;

namespace korvane::envs {

// A failed libgit2 call: its return code, error class and text (read on the failing thread).
class GitError : public std::runtime_error {
public:
    GitError(int code, int klass, const std::string& message, bool object_lookup = false);
    int code() const noexcept { return code_; }
    int klass() const noexcept { return klass_; }
    // True when the failing call was an object lookup by id.
    bool object_lookup() const noexcept { return object_lookup_; }

private:
    int code_;
    int klass_;
    bool object_lookup_;
};

// Local git metadata is damaged in a way another code source cannot repair.
class LocalGitMetadataError : public std::runtime_error {
public:
    LocalGitMetadataError(const std::string& message, std::exception_ptr cause);
    std::exception_ptr cause() const noexcept { return cause_; }
    std::string cause_message() const;

private:
    std::exception_ptr cause_;
};

// A shallow snapshot that breaks the file rules.
class ShallowSnapshotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One fetch attempt gave up waiting for its worker.
class GitFetchTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another process kept the working copy's fetch lock past the wait.
class GitWorkingCopyBusyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* SHALLOW_METADATA_CORRUPTED = "shallow metadata corrupted";
inline constexpr const char* HISTORY_UNDECLARED_GAP = "commit history has undeclared gap";
inline constexpr const char* HEAD_CORRUPTED = "HEAD corrupted";
inline constexpr const char* INDEX_CORRUPTED = "index corrupted";
inline constexpr const char* CONFIG_CORRUPTED = "config corrupted";

// Throws GitError when rc < 0, with the thread's last libgit2 error.
void git_check(int rc, bool object_lookup = false);
// Hexadecimal text of an id.
std::string oid_to_hex(const git_oid& oid);
// Kind and message of a caught failure, e.g. "GitError[-3/ENOTFOUND]: object not found".
std::string describe_failure(const std::exception& ex);

}  // namespace korvane::envs
