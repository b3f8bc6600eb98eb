// Import of a fetch result from the temporary repository into the real one, with rollback.

#include <map>

#include <fmt/format.h>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

namespace {

// Places the temporary repository's objects into the real object store before the local
// fetch: its packs, and any loose objects. Objects are content-addressed and the packs were
// verified when they were indexed. With every wanted object present, libgit2's local
// transport has nothing to transfer: it only updates the references, and it does not
// rewrite the shallow file as it does after every transfer of a pack (that would drop the
// boundaries until the import writes them again). It also saves repacking thousands of
// objects, which costs many times the network transfer.
void seed_objects(const fs::path& temp_repo_dir, const fs::path& real_objects_dir) {
    const fs::path staging = real_objects_dir / "pack";
    const auto place = [&staging](const fs::path& file, const fs::path& destination) {
        const fs::path temp = staging / (detail::IMPORT_PACK_TEMP_PREFIX + detail::random_uuid_hex());
        std::error_code link_error;
        fs::create_hard_link(file, temp, link_error);
        if (link_error) fs::copy_file(file, temp, fs::copy_options::overwrite_existing);
        fs::rename(temp, destination);
    };
    std::error_code ec;
    const fs::path source_objects = temp_repo_dir / "objects";
    if (!fs::is_directory(source_objects, ec)) return;
    fs::create_directories(staging);

    const fs::path source_packs = source_objects / "pack";
    if (fs::is_directory(source_packs, ec)) {
        for (const auto& entry : fs::directory_iterator(source_packs)) {
            if (entry.path().extension() != ".idx") continue;
            const fs::path idx = entry.path();
            const fs::path pack = fs::path(idx).replace_extension(".pack");
            if (!fs::is_regular_file(pack, ec) || fs::exists(staging / idx.filename(), ec)) continue;
            // the pack goes first: a pack counts as present once its index is there
            for (const fs::path& file : {pack, idx}) place(file, staging / file.filename());
        }
    }
    const auto is_hex = [](const std::string& text, std::size_t size) {
        return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    for (const auto& dir : fs::directory_iterator(source_objects)) {
        const std::string prefix = platform::path_to_utf8(dir.path().filename());
        if (!is_hex(prefix, 2) || !dir.is_directory(ec)) continue;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (!is_hex(platform::path_to_utf8(entry.path().filename()), GIT_OID_SHA1_HEXSIZE - 2)) continue;
            const fs::path destination = real_objects_dir / prefix / entry.path().filename();
            if (fs::exists(destination, ec)) continue;
            fs::create_directories(destination.parent_path());
            place(entry.path(), destination);
        }
    }
}

std::size_t reflog_entry_count(git_repository* repo, const std::string& name) {
    git_reflog* raw = nullptr;
    if (git_reflog_read(&raw, repo, name.c_str()) < 0) return 0;
    const std::size_t count = git_reflog_entrycount(raw);
    git_reflog_free(raw);
    return count;
}

// Drops the newest entries of a reference log until it has `entries` left.
void trim_reflog(git_repository* repo, const std::string& name, std::size_t entries) {
    git_reflog* raw = nullptr;
    git_check(git_reflog_read(&raw, repo, name.c_str()));
    std::unique_ptr<git_reflog, void (*)(git_reflog*)> reflog(raw, git_reflog_free);
    if (git_reflog_entrycount(reflog.get()) <= entries) return;
    while (git_reflog_entrycount(reflog.get()) > entries) git_check(git_reflog_drop(reflog.get(), 0, 0));
    git_check(git_reflog_write(reflog.get()));
}

}  // namespace

void GitService::_import_fetch_result(const fs::path& temp_repo_dir, const GitProgressCallback& progress_callback,
                                      double stage_start, double stage_end, const std::optional<std::string>& tag_name,
                                      bool import_primary_branch, const ShallowSnapshot& original_shallow_snapshot,
                                      bool shallow_authoritative) {
    git_repository* repo = _open_repo();
    const std::string remote_name = detail::IMPORT_REMOTE_PREFIX + detail::random_uuid_hex();
    const std::string remote_path = detail::canonical_text(temp_repo_dir);
    // A bare path holding ':' reads as an SSH address ("host:path"); a file URL is always local.
    const std::string remote_url = platform::file_url_from_path(platform::path_to_utf8(
        platform::path_from_utf8(remote_path).make_preferred()));
    const std::string branch_name = _branch_name();
    const std::string remote_ns = _remote_name();
    const std::string primary_branch = _primary_branch_name();
    const std::string tracking_ref = "refs/remotes/" + remote_ns + "/" + branch_name;

    std::vector<std::string> refspecs;
    std::vector<std::string> affected;
    if (tag_name) {
        const std::string tag_ref = "refs/tags/" + *tag_name;
        refspecs.push_back("+" + tag_ref + ":" + tag_ref);
        affected = {tag_ref, tracking_ref};
    } else {
        if (import_primary_branch && branch_name != primary_branch) {
            const std::string primary_tracking = "refs/remotes/" + remote_ns + "/" + primary_branch;
            refspecs.push_back("+refs/heads/" + primary_branch + ":" + primary_tracking);
            affected.push_back(primary_tracking);
        }
        refspecs.push_back("+refs/heads/" + branch_name + ":" + tracking_ref);
        affected.push_back(tracking_ref);
    }

    std::map<std::string, RecordedReference> recorded;
    for (const auto& name : affected) {
        RecordedReference rec;
        git_reference* raw = nullptr;
        const int rc = git_reference_lookup(&raw, repo, name.c_str());
        if (rc == 0) {
            detail::ReferencePtr ref(raw);
            rec.existed = true;
            if (const git_oid* target = git_reference_target(ref.get())) rec.target = *target;
            rec.reflog_entries = reflog_entry_count(repo, name);
        } else if (rc != GIT_ENOTFOUND) {
            git_check(rc);
        }
        recorded[name] = rec;
    }
    const fs::path shallow_path = _get_shallow_file(_get_git_dir(repo));

    FetchProgressRemoteCallbacks adapter(
        [&](double p, const std::string& message) {
            if (progress_callback) progress_callback(stage_start + (stage_end - stage_start) * p, message);
        },
        std::nullopt);

    KR_LOG_INFO("开始导入临时 Git 仓库: {}", remote_path);
    try {
        {
            // every source reference must be there: a refspec matching nothing fetches nothing
            git_repository* raw_temp = nullptr;
            git_check(git_repository_open(&raw_temp, remote_path.c_str()));
            GitRepositoryPtr temp_repo(raw_temp);
            for (const auto& spec : refspecs) {
                const std::string source_ref = spec.substr(1, spec.find(':') - 1);
                if (!detail::reference_target(temp_repo.get(), source_ref)) {
                    throw GitError(GIT_ENOTFOUND, GIT_ERROR_REFERENCE, fmt::format("临时仓库缺少引用 {}", source_ref));
                }
            }
        }

        // The shallow file goes first. On its own a boundary more is harmless (the history
        // only looks shorter); references moved over boundaries not yet declared leave a
        // broken working copy if the process dies in between.
        _sync_shallow_file(repo, temp_repo_dir, original_shallow_snapshot, shallow_authoritative);
        const ShallowSnapshot synced_shallow = _read_shallow_snapshot(shallow_path);

        seed_objects(temp_repo_dir, _get_object_dir(_get_git_dir(repo)));
        {
            git_remote_create_options create_opts;
            git_remote_create_options_init(&create_opts, GIT_REMOTE_CREATE_OPTIONS_VERSION);
            create_opts.repository = repo;
            create_opts.name = remote_name.c_str();
            create_opts.flags = GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
            git_remote* raw_remote = nullptr;
            git_check(git_remote_create_with_opts(&raw_remote, remote_url.c_str(), &create_opts));
            detail::RemotePtr remote(raw_remote);
            detail::set_config_string(repo, "remote." + remote_name + ".tagopt", "--no-tags");

            const int rc = detail::remote_fetch(remote.get(), refspecs, adapter, /*depth=*/0,
                                                /*update_fetchhead=*/false);
            adapter.flush_sideband_progress();
            git_check(rc);
        }
        // libgit2 rewrites the shallow file after a fetch that downloads a pack
        if (_read_shallow_snapshot(shallow_path) != synced_shallow) {
            _write_shallow_snapshot(shallow_path, synced_shallow);
        }

        git_check(git_remote_delete(repo, remote_name.c_str()));
        repo = _open_repo(true);

        if (tag_name) {
            git_reference* raw = nullptr;
            git_check(git_reference_lookup(&raw, repo, ("refs/tags/" + *tag_name).c_str()));
            detail::ReferencePtr tag_ref(raw);
            git_object* peeled = nullptr;
            git_check(git_reference_peel(&peeled, tag_ref.get(), GIT_OBJECT_COMMIT));
            detail::ObjectPtr commit(peeled);
            detail::set_reference(repo, tracking_ref, *git_object_id(commit.get()), "korvane: tag import");
        }
        KR_LOG_INFO("临时 Git 仓库导入完成: branch={}", branch_name);
    } catch (...) {
        _rollback_import(remote_name, recorded, shallow_path, original_shallow_snapshot);
        throw;
    }
}

void GitService::_rollback_import(const std::string& remote_name,
                                  const std::map<std::string, RecordedReference>& recorded,
                                  const fs::path& shallow_path, const ShallowSnapshot& original_shallow_snapshot) {
    // Every step is tried whatever the others do (a full disk fails some and not others).
    // The references come back first and the shallow file last, the reverse of the import:
    // the boundaries it added must stay declared while any moved reference may need them.
    const auto log_failure = [](const std::exception& ex) { KR_LOG_EXCEPTION(ex, "恢复 Git 导入前状态失败"); };
    try {
        detail::delete_remote_quietly(_repo.get(), remote_name);
    } catch (...) {
    }
    _drop_cached_repo();
    bool references_restored = false;
    try {
        git_repository* restored = _open_repo();
        references_restored = true;
        for (const auto& [name, rec] : recorded) {
            try {
                if (!rec.existed) {
                    detail::delete_reference_if_exists(restored, name);
                } else if (rec.target) {
                    detail::set_reference(restored, name, *rec.target, "korvane: import rollback");
                    // The log would still name the imported commit, whose parents are
                    // missing once the shallow file is put back: git fsck walks the log.
                    trim_reflog(restored, name, rec.reflog_entries);
                }
            } catch (const std::exception& ex) {
                references_restored = false;
                log_failure(ex);
            }
        }
        try {
            detail::delete_remote_quietly(restored, remote_name);
        } catch (...) {
        }
    } catch (const std::exception& ex) {
        log_failure(ex);
    }
    if (!references_restored) {
        KR_LOG_ERROR("Git 导入回滚未能恢复全部引用，保留已写入的 shallow 文件: {}",
                     log_safety::path_text(shallow_path));
        return;
    }
    try {
        // an unchanged file is not written again (on a full disk that write would fail)
        if (_read_shallow_snapshot(shallow_path) != original_shallow_snapshot) {
            _write_shallow_snapshot(shallow_path, original_shallow_snapshot);
        }
    } catch (const std::exception& ex) {
        log_failure(ex);
    }
    _drop_cached_repo();
}

}  // namespace korvane::envs
