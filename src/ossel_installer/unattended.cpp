/*
 * Turns a command line into nothing, a printed usage text or a complete install, and reports the
 * outcome as an exit status. run_unattended_if_requested looks for a text-mode switch and parses
 * the arguments; run_headless then checks and creates the directory, moves the payload, enters the
 * directory, applies region and proxy and runs the step chains. Messages come from a built-in
 * two-language table until the work directory is entered, and through gt() after that, so this
 * order must hold. The progress lines, step failures and final result go through one Console,
 * shared by reference with the callbacks handed to the payload move and to the steps.
 */
#include "ossel_installer/unattended.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "korvane/base/operation/install_steps.h"
#include "ossel_installer/startup.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/python_service.h"
#include "korvane/envs/repo_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane/utils/payload_mover.h"

namespace ossel_installer {

namespace fs = std::filesystem;
using korvane::gt;
using korvane::operation::InstallProgressCallback;
using korvane::operation::InstallResult;
using korvane::platform::path_from_utf8;
using korvane::platform::path_to_utf8;

namespace {

// Scripts read these numbers, and the usage text repeats them in both languages, so a change here
// needs the same change there. EXIT_DIR_REFUSED also covers a directory that cannot be created or
// entered, and EXIT_USAGE an unknown region, which is found only after the payload has moved.
enum Exit { EXIT_OK = 0, EXIT_STEP_FAILED = 1, EXIT_USAGE = 2, EXIT_DIR_REFUSED = 3, EXIT_MOVE_FAILED = 4, EXIT_STARTUP = 5 };

// Texts shown before the work directory exists, when the message catalogues may not be
// touched yet (they are cached for the life of the process); the directory picker
// carries its texts the same way.
const std::map<std::string, std::pair<const char*, const char*>>& early_texts() {
    // Built once, on the first call. Each pair holds the Chinese text first and the English
    // second; names in braces are filled in by early_text. The keys for a refused directory are
    // the very strings refuse_directory returns, so the two must be renamed together.
    static const std::map<std::string, std::pair<const char*, const char*>> table = {
        {"usage",
         {"用法: {program} --headless --dir DIR [--region ID] [--lang zh|en] [--no-extras] [--force]\n"
          "      {program} --help\n"
          "\n"
          "无人值守安装: 不显示窗口，把安装文件搬运到 DIR，依次安装代码、UV、Python 虚拟环境、运行环境和启动器，\n"
          "再安装扩展组件（虚拟手柄）。每条进度输出一行。\n"
          "\n"
          "  --headless     不显示窗口，完成安装后退出\n"
          "  --dir DIR      安装目录（不能是根目录，路径只能含英文字符且不含空格）\n"
          "  --region ID    先应用该地区预设（与源配置页选择地区相同）\n"
          "  --lang zh|en   界面语言（默认跟随系统）\n"
          "  --no-extras    不安装扩展组件\n"
          "  --force        DIR 不为空时仍然使用（里面的内容可能被覆盖）\n"
          "  --help         显示本说明\n"
          "\n"
          "退出码: 0 成功; 1 安装步骤失败; 2 参数错误; 3 目录不可用; 4 安装文件搬运失败; 5 启动失败\n",
          "Usage: {program} --headless --dir DIR [--region ID] [--lang zh|en] [--no-extras] [--force]\n"
          "       {program} --help\n"
          "\n"
          "Unattended install: no window; moves the installation files into DIR, installs the code, UV,\n"
          "the Python virtual environment, the dependencies and the launcher, then the extensions\n"
          "(gamepad). One line per progress report.\n"
          "\n"
          "  --headless     show no window, exit when the install is done\n"
          "  --dir DIR      install directory (not a root; English characters only, no spaces)\n"
          "  --region ID    apply this region preset first (as choosing a region on the source page)\n"
          "  --lang zh|en   interface language (default: the system's)\n"
          "  --no-extras    do not install the extensions\n"
          "  --force        use DIR even when it is not empty (its contents may be overwritten)\n"
          "  --help         show this text\n"
          "\n"
          "Exit status: 0 success; 1 an install step failed; 2 wrong arguments; 3 directory refused;\n"
          "4 moving the installation files failed; 5 start-up failed\n"}},
        {"bad_args", {"参数错误: {detail}", "Wrong arguments: {detail}"}},
        {"see_help", {"使用 --help 查看用法", "Use --help for the usage"}},
        {"root_directory_warning",
         {"所选目录为根目录，请选择其他目录。",
          "The selected directory is a root directory, please select another directory."}},
        {"path_character_warning",
         {"所选目录的路径包含非法字符，请确保路径全为英文字符且不包含空格。",
          "The selected directory path contains invalid characters, please ensure the path contains only English "
          "characters and no spaces."}},
        {"directory_not_empty",
         {"所选目录不为空，里面的内容将被覆盖: {path}\n如需继续使用此目录，请加上 --force",
          "The selected directory is not empty, its contents will be overwritten: {path}\nAdd --force to use it "
          "anyway."}},
        {"not_a_directory", {"所选路径不是目录: {path}", "The selected path is not a directory: {path}"}},
        {"cannot_create", {"无法创建目录 {path}: {detail}", "Cannot create the directory {path}: {detail}"}},
        {"preparing", {"正在准备安装文件...", "Preparing installation files..."}},
        {"copying", {"正在复制 {current}/{total}", "Copying {current}/{total}"}},
        {"cleaning", {"正在清理源目录...", "Cleaning source directory..."}},
        {"unpack_failed",
         {"安装文件搬运失败，请重新运行安装器。 {detail}",
          "Installation file migration failed. Please re-run the installer. {detail}"}},
        {"payload_step", {"安装文件", "Installation files"}},
        {"files_skipped",
         {"以下 {count} 个安装文件未通过校验或无法复制，已留在安装器目录中，安装将在缺少它们的情况下继续:",
          "{count} installation files failed their check or could not be copied and stay in the installer's "
          "folder; the installation goes on without them:"}},
        {"skip_hash", {"哈希校验失败", "hash check failed"}},
        {"skip_size", {"大小校验失败", "size check failed"}},
        {"skip_copy", {"复制失败: {detail}", "copy failed: {detail}"}},
    };
    return table;
}

// The search resumes behind the inserted text, so a value that itself contains the placeholder is
// not expanded again: "{path}" replaced by "a{path}" gives "a{path}" and the loop ends. The
// searched text must not be empty, because an empty one matches at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// Only "en" selects the English text; any other language gets the Chinese one. A key that is not
// in the table comes back as the text itself, so a mistyped key shows up in the output instead of
// failing.
std::string early_text(const std::string& lang, const std::string& key,
                       const std::vector<std::pair<std::string, std::string>>& values = {}) {
    const auto& table = early_texts();
    const auto it = table.find(key);
    std::string text = it == table.end() ? key : (lang == "en" ? it->second.second : it->second.first);
    for (const auto& [name, value] : values) text = replace_all(text, "{" + name + "}", value);
    return text;
}

// Output: one line per report, whole lines even when reports come from several threads.
class Console {
public:
    void line(const std::string& text) {
        // The lock covers the text, its newline and the flush together, so two threads cannot mix
        // their lines. The flush makes each report visible at once even when standard output is a
        // pipe or a file, where it would otherwise wait in the buffer.
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void error(const std::string& text) {
        std::lock_guard lock(mutex_);
        // Standard output is flushed first so that, when both streams end in the same terminal,
        // the error appears after the progress lines that led to it.
        std::fflush(stdout);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    // "[label] 40% message"; a fraction of -1 (no known fraction) shows "..." instead.
    void progress(const std::string& label, double fraction, const std::string& message) {
        std::string percent = "...";
        if (fraction >= 0.0) {
            // Rounds down, so 0.999 shows 99% and not an early 100%; values above 1 are capped at
            // 100%. The tiny addend makes up for binary fractions: 0.29 * 100.0 comes out just
            // below 29 and would otherwise show 28%.
            percent = std::to_string(static_cast<int>(std::floor(std::min(fraction, 1.0) * 100.0 + 1e-9))) + "%";
        }
        line("[" + label + "] " + percent + (message.empty() ? "" : " " + korvane::log_safety::escape_control(message)));
    }

private:
    std::mutex mutex_;
};

// A control character (newline, tab, ESC, DEL) is refused with spaces: it would forge lines
// in every log record that names a path below the directory.
bool has_space_or_non_ascii(const std::string& text) {
    // Works on bytes, which is enough for UTF-8: every byte of a character outside ASCII is 0x80
    // or above, so such a path is refused at the first of them. An empty text passes.
    for (unsigned char c : text) {
        if (c == ' ' || c >= 0x80 || c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// The directory picker's checks, in its order; the message key of the first refusal.
std::optional<std::string> refuse_directory(const fs::path& dir, bool force) {
    // The returned string is a key of early_texts, and nullopt means the directory may be used. A
    // path that does not exist yet passes the last two checks, since run_headless creates it
    // afterwards.
    const std::string text = path_to_utf8(dir);
    if (korvane::platform::is_drive_root(text)) return "root_directory_warning";
    if (has_space_or_non_ascii(text)) return "path_character_warning";
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec)) return "not_a_directory";
        // Comparing the first position with the end iterator answers "is there an entry" without
        // listing the directory. This is the one check that force lifts; a root, a bad character
        // or a plain file is refused regardless.
        if (!force && fs::directory_iterator(dir, ec) != fs::directory_iterator()) return "directory_not_empty";
    }
    return std::nullopt;
}

// The move succeeds without the files it had to leave behind: each is named, with why.
void list_skipped_files(Console& out, const std::string& lang,
                        const std::vector<korvane::payload_mover::SkippedFile>& skipped) {
    using korvane::log_safety::escape_control;
    using korvane::payload_mover::SkipReason;
    // Goes to standard error, with the count first and then one indented line per file. Paths and
    // details are escaped because they can hold text from outside, and a line break in them would
    // split an entry.
    out.error(early_text(lang, "files_skipped", {{"count", std::to_string(skipped.size())}}));
    for (const auto& file : skipped) {
        std::string reason;
        switch (file.reason) {
            case SkipReason::HashMismatch: reason = early_text(lang, "skip_hash"); break;
            case SkipReason::SizeMismatch: reason = early_text(lang, "skip_size"); break;
            case SkipReason::CopyFailed:
                reason = early_text(lang, "skip_copy", {{"detail", escape_control(file.detail)}});
                break;
        }
        out.error("  " + escape_control(file.path) + ": " + reason);
    }
}

// The payload move with one line per copied file, and the picker's failure text.
bool move_payload(Console& out, const std::string& lang, const fs::path& installer_dir, const fs::path& work_dir) {
    const std::string label = early_text(lang, "payload_step");
    // log_message holds each message back so that the count report after it can share its line.
    // "a.dll" followed by progress_changed(3, 10) prints one line, "[Installation files] 30%
    // Copying 3/10 a.dll". If another message comes first, the held one is printed alone with
    // "..." and the new one takes its place.
    std::string pending;  // the file name the next (position, count) report belongs to
    std::string last_message;
    korvane::payload_mover::UnpackCallbacks callbacks;
    callbacks.log_message = [&](const std::string& message) {
        if (!pending.empty()) out.progress(label, -1, pending);
        pending = message;
        last_message = message;
    };
    callbacks.progress_changed = [&](int position, int count) {
        // A negative position is the signal that the source directory is being cleaned, not a
        // count. The held message is printed first so that the output keeps the order of events.
        if (position < 0) {
            if (!pending.empty()) out.progress(label, -1, pending);
            pending.clear();
            out.progress(label, -1, early_text(lang, "cleaning"));
            return;
        }
        const std::string copying =
            early_text(lang, "copying", {{"current", std::to_string(position)}, {"total", std::to_string(count)}});
        // The cast comes before the division, since 3 / 10 in integers would be 0. A count of zero
        // gives -1, which prints as "..." and avoids dividing by zero.
        out.progress(label, count > 0 ? static_cast<double>(position) / count : -1.0,
                     copying + (pending.empty() ? "" : " " + pending));
        pending.clear();
    };
    // The outcome is taken from the return value of unpack_resources, so this report needs no
    // action.
    callbacks.unpack_done = [](bool) {};
    out.progress(label, -1, early_text(lang, "preparing"));
    const auto result = korvane::payload_mover::unpack_resources(installer_dir, work_dir, callbacks);
    // The last message may have had no count report after it; without this line it would be lost.
    if (!pending.empty()) out.progress(label, -1, pending);
    if (!result.success) {
        // pending is empty by now if a count report followed, which is why last_message is kept
        // separately. It serves as the detail of the failure, with "-" when the move reported
        // nothing at all.
        out.error(early_text(lang, "unpack_failed", {{"detail", last_message.empty() ? "-" : last_message}}));
    }
    if (result.success && !result.skipped.empty()) list_skipped_files(out, lang, result.skipped);
    return result.success;
}

// The region change of the source page: the preset's repository, then its values in order.
void apply_region_preset(korvane::operation::KorvaneEnvContext& ctx, const korvane::envs::RegionPreset& preset) {
    auto& env = ctx.env_config();
    // A preset whose repository_id matches no known repository leaves the current URL alone, and
    // its other values are still applied.
    if (const auto* repository = ctx.repo_config().find_repository(preset.repository_id)) {
        env.set_repository_url(repository->url);
    }
    for (const auto& [key, value] : preset.values) env.update(key, value.c_str());
}

// The one-click chain's steps on the context's services, as the cards run them (the uv
// step stores the default uv path itself, only when it installed uv there).
std::vector<korvane::operation::NamedInstallStep> one_click_steps(korvane::operation::KorvaneEnvContext& ctx) {
    return korvane::operation::one_click_install_steps(ctx);
}

// The product's extension step: the gamepad dependency group, as its card installs it.
korvane::operation::NamedInstallStep gamepad_step(korvane::operation::KorvaneEnvContext& ctx) {
    // The title is the Chinese source text, which run_steps passes through gt() for display. The
    // step keeps a reference to the context, so it must not be run after the context is gone.
    return {"虚拟手柄", [&ctx](const InstallProgressCallback& cb) {
                return korvane::operation::install_requirements(ctx.env_config(), ctx.python_service(), cb);
            }};
}

// Runs the steps in order and stops at the first failure, one output line per progress
// report of a step (labelled with its localised title) and of the chain (chain_label);
// the failed step's localised title and its message come back through the out-parameters.
bool run_steps(Console& out, const std::vector<korvane::operation::NamedInstallStep>& steps,
               const std::string& chain_label, std::string* failed_title, std::string* failed_message) {
    // Each step is wrapped so that its reports go straight to the console under its own title; the
    // callback the chain offers is ignored. The wrappers refer to the elements of steps, which
    // must therefore outlive the chain run. Titles are translated once, while wrapping.
    std::vector<korvane::operation::NamedInstallStep> labelled;
    for (const auto& step : steps) {
        labelled.push_back({step.title, [&out, &step, title = gt(step.title)](const InstallProgressCallback&) {
                                return step.method([&out, &title](double fraction, const std::string& message) {
                                    out.progress(title, fraction, message);
                                });
                            }});
    }
    // Stays -1 unless the chain names a failing step. In that case the out-parameters are left
    // untouched, so the caller's strings keep what they held before.
    int failed_index = -1;
    const auto chain_progress = [&out, &chain_label](double fraction, const std::string& message) {
        // An empty chain_label silences the chain's own reports and leaves only those of the
        // steps; the single-step gamepad chain uses this.
        if (!chain_label.empty()) out.progress(chain_label, fraction, message);
    };
    const InstallResult result =
        korvane::operation::run_install_chain(labelled, chain_progress, nullptr, &failed_index);
    if (!result.first && failed_index >= 0) {
        *failed_title = gt(steps[static_cast<std::size_t>(failed_index)].title);
        *failed_message = result.second;
    }
    return result.first;
}

// Each early return before the context exists needs no cleanup. Once enter_work_dir has succeeded,
// every return written here calls after_app_shutdown first.
int run_headless(const UnattendedOptions& options, const char* argv0) {
    Console out;
    const std::string early_lang = options.lang.value_or(korvane::i18_utils::detect_language());

    std::error_code ec;
    // Made absolute now because enter_work_dir later changes the current directory, which would
    // give a relative path another meaning. Normalising removes "..", so the checks see the real
    // target: "../games" given in /home/u becomes /home/games.
    const fs::path dir = fs::absolute(path_from_utf8(options.dir), ec).lexically_normal();
    if (const auto refusal = refuse_directory(dir, options.force)) {
        out.error(early_text(early_lang, *refusal, {{"path", path_to_utf8(dir)}}));
        return EXIT_DIR_REFUSED;
    }
    // A directory that already exists is not an error here, so ec is set only when something
    // really could not be created.
    fs::create_directories(dir, ec);
    if (ec) {
        out.error(early_text(early_lang, "cannot_create", {{"path", path_to_utf8(dir)}, {"detail", ec.message()}}));
        return EXIT_DIR_REFUSED;
    }
    // Must be worked out before enter_work_dir: a relative argv[0] is resolved against the current
    // directory, which is still the one the program was started from.
    const fs::path installer_dir = installer_dir_from_invocation(argv0);
    if (!move_payload(out, early_lang, installer_dir, dir)) return EXIT_MOVE_FAILED;

    // From here on the work directory is fixed: settings, logger and catalogues may exist.
    std::unique_ptr<korvane::operation::KorvaneEnvContext> ctx;
    try {
        ctx = enter_work_dir(dir, installer_dir);
    } catch (const fs::filesystem_error& error) {
        // The work directory was not entered, so this message still comes from the early table and
        // not from the catalogues.
        out.error(early_text(early_lang, "cannot_create", {{"path", path_to_utf8(dir)}, {"detail", error.what()}}));
        return EXIT_DIR_REFUSED;
    }
    // Has to follow enter_work_dir, which sets the default language from the system and would
    // overwrite the choice made with --lang.
    if (options.lang) korvane::i18_utils::update_default_lang(*options.lang);

    int status = EXIT_OK;
    // Settings are read and steps are run inside this block, so a std::exception from either ends
    // in EXIT_STARTUP and still reaches the shutdown below.
    try {
        KR_LOG_INFO("无人值守安装 开始 安装目录: {}", korvane::log_safety::escape_control(path_to_utf8(dir)));
        const std::string title = replace_all(gt("{project_name}-installer"), "{project_name}",
                                              ctx->project_config().project_name);
        out.line(title);
        if (options.region) {
            const auto* preset = ctx->repo_config().get_region_preset(*options.region);
            // The presets come from the context, so an unknown region cannot be detected during
            // parsing. The answer lists the known identifiers, joined as "a, b". This return
            // bypasses the common shutdown at the end and therefore does it itself.
            if (preset == nullptr) {
                std::string known;
                for (const auto& region : ctx->repo_config().regions()) {
                    known += (known.empty() ? "" : ", ") + region.region_id;
                }
                out.error(replace_all(replace_all(gt("未知的地区预设 {region}，可选: {regions}"), "{region}",
                                                  korvane::log_safety::outside_text(*options.region)),
                                      "{regions}", known));
                ctx->after_app_shutdown();
                return EXIT_USAGE;
            }
            apply_region_preset(*ctx, *preset);
        }
        // Comes after the preset, which may have changed the environment settings, and before the
        // first step runs.
        ctx->env_config().init_system_proxy();

        const auto steps = one_click_steps(*ctx);
        std::string failed_title;
        std::string failed_message;
        bool ok = run_steps(out, steps, gt("全部"), &failed_title, &failed_message);
        // The extension runs as a second chain and only after the first has succeeded. Its failure
        // sets the same strings and gives the same exit status as a failed main step.
        if (ok && !options.no_extras) {
            ok = run_steps(out, {gamepad_step(*ctx)}, "", &failed_title, &failed_message);
        }
        if (ok) {
            KR_LOG_INFO("无人值守安装 完成");
            out.line(replace_all(gt("安装完成，安装目录: {dir}"), "{dir}", path_to_utf8(dir)));
        } else {
            KR_LOG_ERROR("无人值守安装 失败 步骤: {}", failed_title);
            // The step is filled in before the message, so a failure message that happens to
            // contain "{step}" is printed as it is.
            out.error(replace_all(replace_all(gt("安装失败，失败步骤: {step}: {message}"), "{step}", failed_title),
                                  "{message}", korvane::log_safety::escape_control(failed_message)));
            status = EXIT_STEP_FAILED;
        }
    } catch (const std::exception& ex) {
        // Settings that cannot be used end a windowed start-up as well; here the reason is printed.
        KR_LOG_EXCEPTION(ex, "无人值守安装 启动失败");
        out.error(replace_all(gt("启动失败: {detail}"), "{detail}", korvane::log_safety::outside_text(ex.what())));
        status = EXIT_STARTUP;
    }
    // Reached after success, a failed step and a caught exception alike; the status has been
    // decided by then and the shutdown does not change it.
    ctx->after_app_shutdown();
    // A fetch worker abandoned after its time limit may still run; one bounded wait, then the
    // process ends without tearing down what it may still touch (as the windowed run does).
    if (!wait_for_fetch_workers(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
        KR_LOG_WARNING("退出时仍有任务在运行，直接结束进程");
        // std::_Exit runs no destructors and no atexit handlers and need not flush open streams,
        // so the log and all C output streams are flushed by hand first. Without that the last
        // lines could be missing.
        korvane::log_utils::log().flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace

// Has no effect besides the result and *error. Options may come in any order, and a repeated one
// takes its last value. The first argument that is not understood ends the parse, and error may be
// null when the reason is not wanted.
std::optional<UnattendedOptions> parse_unattended_args(const std::vector<std::string>& args, std::string* error) {
    UnattendedOptions options;
    auto fail = [error](const std::string& reason) -> std::optional<UnattendedOptions> {
        if (error != nullptr) *error = reason;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. A following word that starts with "--" counts as a missing value:
        // "--dir --force" fails with "--dir DIR" and does not create a directory named "--force".
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) return false;
            into = args[++i];
            return true;
        };
        std::string text;
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--no-extras") {
            options.no_extras = true;
        } else if (arg == "--force") {
            options.force = true;
        } else if (arg == "--dir") {
            if (!value(text) || text.empty()) return fail("--dir DIR");
            options.dir = text;
        } else if (arg == "--region") {
            if (!value(text) || text.empty()) return fail("--region ID");
            options.region = text;
        } else if (arg == "--lang") {
            if (!value(text) || (text != "zh" && text != "en")) return fail("--lang zh|en");
            options.lang = text;
        } else {
            return fail(korvane::log_safety::escape_control(arg));
        }
    }
    // A directory is demanded only when an install was asked for; "--help --headless" is accepted
    // without one and prints the usage.
    if (options.headless && !options.help && options.dir.empty()) return fail("--headless --dir DIR");
    return options;
}

std::optional<int> run_unattended_if_requested(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    bool asked = false;
    for (const auto& arg : args) {
        // All arguments are scanned before any is judged. Without one of these switches the
        // function returns nullopt and unknown arguments are not reported, so they cannot stop a
        // windowed start.
        if (arg == "--headless" || arg == "--help" || arg == "-h") asked = true;
    }
    if (!asked) return std::nullopt;

    std::string error;
    const auto options = parse_unattended_args(args, &error);
    const std::string program = argc > 0 && argv[0] != nullptr ? path_to_utf8(path_from_utf8(argv[0]).filename())
                                                               : std::string("ossel_installer");
    // detect_language only asks the system; it reads no catalogue.
    const std::string lang = options && options->lang ? *options->lang : korvane::i18_utils::detect_language();
    if (!options) {
        std::fprintf(stderr, "%s\n%s\n", early_text(lang, "bad_args", {{"detail", error}}).c_str(),
                     early_text(lang, "see_help").c_str());
        return EXIT_USAGE;
    }
    // Help is handled before the install, so it wins when both switches are given and nothing on
    // disk is touched. The usage text brings its own final newline.
    if (options->help) {
        const std::string usage = early_text(lang, "usage", {{"program", program}});
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return EXIT_OK;
    }
    return run_headless(*options, argc > 0 ? argv[0] : nullptr);
}

}  // namespace ossel_installer
