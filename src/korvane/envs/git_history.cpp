// History validation and the shallow-boundary repair of the primary branch.

#include <algorithm>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

namespace {

detail::CommitPtr lookup_commit(git_repository* repo, const git_oid& id) {
    git_commit* raw = nullptr;
    git_check(git_commit_lookup(&raw, repo, &id), true);
    return detail::CommitPtr(raw);
}

// Runs `step`; a missing-object failure becomes the undeclared-gap error.
template <class F>
auto gap_on_missing_object(F&& step) {
    // GitError of any other kind passes through unchanged; the original exception travels inside
    // the new one, so the cause is not lost.
    try {
        return step();
    } catch (const GitError& ex) {
        if (GitService::_is_missing_object_error(ex)) {
            throw LocalGitMetadataError(HISTORY_UNDECLARED_GAP, std::current_exception());
        }
        throw;
    }
}

}  // namespace

// Walks all commits reachable from `start` and discards their ids: the walk has to load each
// commit, so a parent that is absent without being declared shallow surfaces as an error. Trees
// and blobs are not checked.
void GitService::_validate_history(git_repository* repo, const git_oid& start) {
    gap_on_missing_object([&] {
        git_revwalk* raw = nullptr;
        git_check(git_revwalk_new(&raw, repo));
        detail::RevwalkPtr walk(raw);
        git_check(git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL));
        git_check(git_revwalk_push(walk.get(), &start));
        git_oid id;
        for (;;) {
            const int rc = git_revwalk_next(&id, walk.get());
            if (rc == GIT_ITEROVER) break;
            git_check(rc);
        }
        return 0;
    });
}

// Follows first parents only, from `start` down to a root or the last commit present, and picks
// the one commit to declare as boundary.
git_oid GitService::_derive_single_shallow_boundary(git_repository* repo, const git_oid& start) {
    git_oid current = start;
    std::optional<git_oid> child;
    std::optional<git_oid> deepest_merge;
    std::optional<git_oid> child_of_deepest_merge;
    for (;;) {
        detail::CommitPtr commit = gap_on_missing_object([&] { return lookup_commit(repo, current); });
        const unsigned int parents = git_commit_parentcount(commit.get());
        // Overwritten at every merge, so the one that remains is the farthest from `start`.
        if (parents > 1) {
            deepest_merge = current;
            child_of_deepest_merge = child;
        }
        if (parents == 0) break;
        const git_oid parent_id = *git_commit_parent_id(commit.get(), 0);
        // A probe whose result is dropped. It stays outside gap_on_missing_object because a
        // missing parent is the expected end of the chain here, not an error.
        try {
            lookup_commit(repo, parent_id);
        } catch (const GitError& ex) {
            if (_is_missing_object_error(ex)) break;  // current is the last commit present on the chain
            throw;
        }
        child = current;
        current = parent_id;
    }
    // Cutting at the merge's child keeps the walk from reaching the merge through it, and so from
    // its other parents, which this loop never looked at. For A -> B -> M -> C with M a merge, the
    // result is B; if `start` is itself M, there is no child and M is returned.
    if (deepest_merge) return child_of_deepest_merge ? *child_of_deepest_merge : *deepest_merge;
    return current;
}

// `snapshot` is both the base of the new shallow file and what is put back if validation fails.
// Callers get the reopened repository with the content written.
std::pair<git_repository*, ShallowSnapshot> GitService::_repair_primary_branch_shallow(
    git_repository* repo, const git_oid& start, const ShallowSnapshot& snapshot, const std::string& primary_branch) {
    const git_oid boundary = _derive_single_shallow_boundary(repo, start);
    const std::string boundary_hex = oid_to_hex(boundary);
    const fs::path shallow_path = _get_shallow_file(_get_git_dir(repo));

    std::vector<std::string> oids = _parse_shallow_snapshot(snapshot);
    if (std::find(oids.begin(), oids.end(), boundary_hex) == oids.end()) oids.push_back(boundary_hex);
    const std::string repaired = _serialize_shallow_snapshot(oids);
    // Written before the reopen, so that validation sees the new boundary.
    _write_shallow_snapshot(shallow_path, repaired);

    git_repository* reopened = nullptr;
    try {
        reopened = _open_repo(true);
        _validate_history(reopened, start);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Errors while restoring are swallowed so that `failure` is still the one reported.
        try {
            _write_shallow_snapshot(shallow_path, snapshot);
        } catch (...) {
        }
        _drop_cached_repo();
        try {
            _open_repo();
        } catch (...) {
        }
        throw LocalGitMetadataError(HISTORY_UNDECLARED_GAP, failure);
    }
    KR_LOG_WARNING(
        "检测到项目主分支 {} 存在未声明历史缺口，已将 {} 记录为 shallow 边界；如需完整历史，请执行 git fetch "
        "--unshallow {} {}",
        primary_branch, boundary_hex, _remote_name(), primary_branch);
    return {reopened, ShallowSnapshot(repaired)};
}

// The remote-tracking reference wins over the local branch. A lookup that fails, or a symbolic
// reference, which has no direct target, moves on to the next name.
std::optional<git_oid> GitService::_get_primary_branch_oid(git_repository* repo,
                                                           const std::string& primary_branch) const {
    for (const std::string& name :
         {"refs/remotes/" + _remote_name() + "/" + primary_branch, "refs/heads/" + primary_branch}) {
        git_reference* raw = nullptr;
        if (git_reference_lookup(&raw, repo, name.c_str()) != 0) continue;
        detail::ReferencePtr ref(raw);
        if (const git_oid* target = git_reference_target(ref.get())) return *target;
    }
    return std::nullopt;
}

}  // namespace korvane::envs
