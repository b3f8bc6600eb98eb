// The first checkout into a working tree that has none yet: the files of the tree that have
// nothing in their way are written on several threads, each with its own view of the object
// store, and recorded in the index with the file status each write produced. libgit2 checks
// out on one thread, and most of a first checkout is the system creating thousands of small
// files, work the cores can share.
//
// Only what is plainly a new regular file is written here: a path where anything already
// lies (a file, a link, a folder), links, submodules, names git treats specially and every
// write that fails are left to libgit2's checkout, which runs afterwards for those alone
// (what is written here is in the index and unchanged, so it skips it). Nothing here ever
// replaces or removes anything it did not create.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
#include "korvane/platform/new_files.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs::detail {

namespace {

using platform::FolderHandle;

// A name the fresh writer may create as it is. Anything git guards (".git" in any spelling
// a file system may fold to it, also with code points some systems ignore, its short name
// "git~1", "." and "..") or that another system reads differently (a trailing dot or space,
// a backslash, a colon) is left to libgit2's checkout, which knows the rules.
bool plain_name(const char* name) {
    const std::string text(name);
    if (text.empty() || text == "." || text == "..") return false;
    std::string folded;
    for (unsigned char c : text) {
        if (c < 0x20 || c == '\\' || c == ':') return false;
        if (c < 0x80) folded.push_back(static_cast<char>(std::tolower(c)));  // ignorable code points drop out
    }
    if (text.back() == '.' || text.back() == ' ') return false;
    return folded != ".git" && folded.rfind("git~", 0) != 0;
}

struct Folder {
    std::string rel;     // relative to the working tree, "" for its root
    int parent = -1;
    bool usable = true;  // created by us, or a real folder that was there
};

struct FileItem {
    int folder = 0;
    std::string name;
    git_oid id;
    git_filemode_t mode;
    bool replace = false;  // a file that holds the old content of the path is removed first
    bool written = false;
    platform::NewFileStatus status;
};

struct Plan {
    std::vector<Folder> folders{Folder{}};
    std::vector<FileItem> files;
    std::size_t left = 0;  // entries left to libgit2
    std::vector<int> stack{0};  // folder of each depth of the walk
};

int collect(const char* root, const git_tree_entry* entry, void* payload) {
    auto& plan = *static_cast<Plan*>(payload);
    // the walk visits a folder's entries right after the folder: the depth is the count of
    // '/' in root
    const std::size_t depth = static_cast<std::size_t>(std::count(root, root + std::strlen(root), '/'));
    plan.stack.resize(depth + 1);
    const int folder = plan.stack[depth];
    const char* name = git_tree_entry_name(entry);
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_TREE) {
        if (!plain_name(name)) {
            ++plan.left;
            return 1;  // its whole subtree goes to libgit2
        }
        plan.folders.push_back(Folder{std::string(root) + name, folder});
        plan.stack.push_back(static_cast<int>(plan.folders.size()) - 1);
        return 0;
    }
    if ((mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE) && plain_name(name)) {
        plan.files.push_back(FileItem{folder, name, *git_tree_entry_id(entry), mode});
    } else {
        ++plan.left;  // links, submodules
    }
    return 0;
}

// Creates the folders, parents first. One that exists as a real folder is used as it is;
// anything else in the way leaves the folder's files to libgit2.
void make_folders(const FolderHandle& root, std::vector<Folder>& folders) {
    for (std::size_t i = 1; i < folders.size(); ++i) {
        Folder& folder = folders[i];
        folder.usable = folders[static_cast<std::size_t>(folder.parent)].usable && root.make_folder(folder.rel);
    }
}

// Writes one file with nothing in its way; false leaves it to libgit2 (an existing path is
// never opened, a file this created is removed again when its write fails). A file to
// replace is removed first when it is a plain file: created anew, its data is written back
// later with the others, where a file truncated and rewritten in place is flushed to the
// disk when it is closed (ext4 protects the old data so), each one waiting for the disk.
bool write_file(const FolderHandle& folder, FileItem& item, git_odb* odb) {
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &item.id) != 0) return false;
    std::unique_ptr<git_odb_object, void (*)(git_odb_object*)> object(raw, git_odb_object_free);
    if (git_odb_object_type(object.get()) != GIT_OBJECT_BLOB) return false;
    if (item.replace) folder.remove_regular_file(item.name);  // one that stays is left to libgit2
    // the modes libgit2 creates them with
    const auto status = folder.create_new_file(item.name, static_cast<const char*>(git_odb_object_data(object.get())),
                                               git_odb_object_size(object.get()),
                                               item.mode == GIT_FILEMODE_BLOB_EXECUTABLE);
    if (!status) return false;
    item.status = *status;
    return true;
}

// The index entry libgit2 itself records for a file it checked out, from the same status.
git_index_entry index_entry(const FileItem& item, const std::string& path) {
    git_index_entry entry{};
    const platform::NewFileStatus& st = item.status;
    entry.ctime.seconds = static_cast<int32_t>(st.ctime_seconds);
    entry.ctime.nanoseconds = st.ctime_nanoseconds;
    entry.mtime.seconds = static_cast<int32_t>(st.mtime_seconds);
    entry.mtime.nanoseconds = st.mtime_nanoseconds;
    entry.dev = static_cast<uint32_t>(st.device);  // what libgit2 records (0 for a file)
    entry.ino = static_cast<uint32_t>(st.inode);
    entry.mode = item.mode;
    entry.uid = st.uid;
    entry.gid = st.gid;
    entry.file_size = static_cast<uint32_t>(st.size);
    entry.id = item.id;
    entry.path = path.c_str();
    return entry;
}

unsigned writer_count(std::size_t files) {
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // a thread per 256 files at most: a small tree is not worth a second one
    return static_cast<unsigned>(std::clamp<std::size_t>(files / 256, 1, cores));
}

// Adds the file at `path` to the plan with the folders it needs; false when a name on the
// way is one the plan leaves to libgit2.
bool plan_path(Plan& plan, std::map<std::string, int>& folder_ids, const std::string& path, const git_oid& id,
               git_filemode_t mode, bool replace) {
    int folder = 0;
    std::size_t begin = 0;
    for (auto slash = path.find('/'); slash != std::string::npos; begin = slash + 1, slash = path.find('/', begin)) {
        const std::string rel = path.substr(0, slash);
        if (const auto it = folder_ids.find(rel); it != folder_ids.end()) {
            folder = it->second;
            continue;
        }
        if (!plain_name(path.substr(begin, slash - begin).c_str())) return false;
        plan.folders.push_back(Folder{rel, folder});
        folder = static_cast<int>(plan.folders.size()) - 1;
        folder_ids.emplace(rel, folder);
    }
    const std::string name = path.substr(begin);
    if (!plain_name(name.c_str())) return false;
    plan.files.push_back(FileItem{folder, name, id, mode, replace});
    return true;
}

// Creates the plan's folders and writes its files on a few threads, each reading objects
// through an object database of its own.
void write_plan(git_repository* repo, const FolderHandle& root, Plan& plan) {
    make_folders(root, plan.folders);
    const std::string objects_dir = platform::path_to_utf8(GitService::_get_object_dir(GitService::_get_git_dir(repo)));
    std::atomic<std::size_t> next{0};
    constexpr std::size_t chunk = 64;
    const auto work = [&]() noexcept {
        try {
            git_odb* raw_odb = nullptr;
            if (git_odb_open(&raw_odb, objects_dir.c_str()) != 0) return;  // its files stay unwritten
            std::unique_ptr<git_odb, void (*)(git_odb*)> odb(raw_odb, git_odb_free);
            int open_folder = -1;
            FolderHandle folder_handle;
            for (;;) {
                const std::size_t begin = next.fetch_add(chunk);
                if (begin >= plan.files.size()) break;
                const std::size_t end = std::min(plan.files.size(), begin + chunk);
                for (std::size_t i = begin; i < end; ++i) {
                    FileItem& item = plan.files[i];
                    const Folder& folder = plan.folders[static_cast<std::size_t>(item.folder)];
                    if (!folder.usable) continue;
                    if (item.folder != open_folder) {
                        folder_handle = root.open_subfolder(folder.rel);
                        open_folder = item.folder;
                    }
                    if (folder_handle.valid()) item.written = write_file(folder_handle, item, odb.get());
                }
            }
        } catch (...) {
            // what is not marked written is left to libgit2
        }
    };
    const unsigned writers = writer_count(plan.files.size());
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < writers; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception&) {
            break;  // fewer threads share the same work
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    KR_LOG_DEBUG("检出: {} 个线程写入文件", helpers.size() + 1);
}

// Records every written file of the plan in the index; returns the paths written.
std::vector<std::string> index_written(git_index* index, const Plan& plan) {
    std::vector<std::string> written;
    for (const FileItem& item : plan.files) {
        if (!item.written) continue;
        const std::string& folder = plan.folders[static_cast<std::size_t>(item.folder)].rel;
        written.push_back(folder.empty() ? item.name : folder + "/" + item.name);
        const git_index_entry entry = index_entry(item, written.back());
        git_check(git_index_add(index, &entry));
    }
    return written;
}

using IndexPtr = std::unique_ptr<git_index, void (*)(git_index*)>;

IndexPtr repository_index(git_repository* repo) {
    git_index* raw = nullptr;
    git_check(git_repository_index(&raw, repo));
    return IndexPtr(raw, git_index_free);
}

}  // namespace

std::optional<std::size_t> write_fresh_files(git_repository* repo, git_tree* tree) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir) return std::nullopt;
    const IndexPtr index = repository_index(repo);
    if (git_index_entrycount(index.get()) != 0) return std::nullopt;
    const auto root = platform::open_folder_for_new_files(platform::path_from_utf8(workdir));
    if (!root) return std::nullopt;

    Plan plan;
    git_check(git_tree_walk(tree, GIT_TREEWALK_PRE, collect, &plan));
    write_plan(repo, *root, plan);
    const std::size_t written = index_written(index.get(), plan).size();
    git_check(git_index_write(index.get()));
    return plan.files.size() + plan.left - written;
}

std::optional<PartialWrite> write_missing_files(git_repository* repo, git_tree* from, git_tree* to,
                                                const std::set<std::string>& changed) {
    PartialWrite out;
    const char* workdir = git_repository_workdir(repo);
    if (!workdir || !from || !to) return std::nullopt;
    const auto root = platform::open_folder_for_new_files(platform::path_from_utf8(workdir));
    if (!root) return std::nullopt;

    git_diff* raw_diff = nullptr;
    git_diff_options diff_opts;
    git_check(git_diff_options_init(&diff_opts, GIT_DIFF_OPTIONS_VERSION));
    git_check(git_diff_tree_to_tree(&raw_diff, repo, from, to, &diff_opts));
    std::unique_ptr<git_diff, void (*)(git_diff*)> diff(raw_diff, git_diff_free);
    Plan plan;
    std::map<std::string, int> folder_ids;
    std::set<std::string> touched(changed.begin(), changed.end());
    for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        for (const char* path : {delta->old_file.path, delta->new_file.path}) {
            if (path) touched.insert(path);
        }
        const auto is_file = [](std::uint16_t mode) {
            return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
        };
        if (delta->status != GIT_DELTA_ADDED && delta->status != GIT_DELTA_MODIFIED) continue;
        if (!is_file(delta->new_file.mode)) continue;
        if (!delta->new_file.path || changed.count(delta->new_file.path)) continue;
        // unchanged since `from` (it is not among the changes): the file holds what `from` has
        const bool replace = delta->status == GIT_DELTA_MODIFIED && is_file(delta->old_file.mode);
        plan_path(plan, folder_ids, delta->new_file.path, delta->new_file.id,
                  static_cast<git_filemode_t>(delta->new_file.mode), replace);
    }
    if (plan.files.empty()) return out;
    write_plan(repo, *root, plan);
    const IndexPtr index = repository_index(repo);
    const std::vector<std::string> written = index_written(index.get(), plan);
    if (written.empty()) return out;
    git_check(git_index_write(index.get()));
    out.written = written.size();
    for (const auto& path : written) touched.erase(path);
    out.rest.assign(touched.begin(), touched.end());
    return out;
}

}  // namespace korvane::envs::detail
