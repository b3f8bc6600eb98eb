#include "korvane/envs/release_version.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <tuple>

namespace korvane::envs {

namespace {

// A cursor over the lower-cased text.
struct Cursor {
    std::string text;
    std::size_t pos = 0;

    bool done() const { return pos >= text.size(); }
    bool peek_digit() const { return !done() && std::isdigit(static_cast<unsigned char>(text[pos])); }
    bool accept(std::string_view word) {
        if (text.compare(pos, word.size(), word) != 0) return false;
        pos += word.size();
        return true;
    }
    bool accept_separator() {
        if (!done() && (text[pos] == '-' || text[pos] == '_' || text[pos] == '.')) {
            ++pos;
            return true;
        }
        return false;
    }
    // Digits as a number; nullopt when there are none or too many to be a version part.
    std::optional<long long> number() {
        const std::size_t start = pos;
        while (peek_digit()) ++pos;
        const std::size_t length = pos - start;
        if (length == 0 || length > 18) return std::nullopt;
        return std::stoll(text.substr(start, length));
    }
};

// Tries `parse` at the cursor and rewinds when it does not match.
template <class F>
bool attempt(Cursor& c, F&& parse) {
    const std::size_t saved = c.pos;
    if (parse()) return true;
    c.pos = saved;
    return false;
}

// An optional separator, then an optional number (0 when absent).
long long optional_number(Cursor& c) {
    const std::size_t saved = c.pos;
    c.accept_separator();
    if (c.peek_digit()) {
        if (auto n = c.number()) return *n;
    }
    c.pos = saved;
    return 0;
}

std::vector<long long> trimmed(const std::vector<long long>& release) {
    std::vector<long long> out = release;
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

// Sort key of PEP 440: a dev release of a final sorts below its pre-releases, a final above
// them; no post release below any post release; no dev release above any dev release.
auto sort_key(const ReleaseVersion& v) {
    std::pair<int, long long> pre;
    if (!v.pre_kind && !v.post && v.dev) {
        pre = {-1, 0};
    } else if (!v.pre_kind) {
        pre = {3, 0};
    } else {
        pre = {*v.pre_kind, v.pre_number};
    }
    const long long post = v.post ? *v.post : -1;
    const long long dev = v.dev ? *v.dev : LLONG_MAX;
    return std::make_tuple(pre, post, dev);
}

}  // namespace

std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion& other) const {
    const auto a = trimmed(release);
    const auto b = trimmed(other.release);
    if (auto cmp = a <=> b; cmp != 0) return cmp;
    return sort_key(*this) <=> sort_key(other);
}

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view input) {
    const auto first = input.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = input.find_last_not_of(" \t\r\n");
    Cursor c;
    c.text.assign(input.substr(first, last - first + 1));
    std::transform(c.text.begin(), c.text.end(), c.text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });

    ReleaseVersion v;
    c.accept("v");
    // release: N(.N)*
    do {
        auto n = c.number();
        if (!n) return std::nullopt;
        v.release.push_back(*n);
    } while (attempt(c, [&] { return c.accept(".") && c.peek_digit(); }));

    // pre-release; longer spellings first so that "alpha" is not read as "a" + "lpha"
    static constexpr std::pair<std::string_view, int> pre_words[] = {
        {"alpha", 0}, {"a", 0}, {"beta", 1}, {"b", 1}, {"preview", 2}, {"pre", 2}, {"rc", 2}, {"c", 2}};
    attempt(c, [&] {
        c.accept_separator();
        for (const auto& [word, kind] : pre_words) {
            if (c.accept(word)) {
                v.pre_kind = kind;
                v.pre_number = optional_number(c);
                return true;
            }
        }
        return false;
    });

    // post release: "-N", or a spelled one
    if (!attempt(c, [&] {
            if (!c.accept("-") || !c.peek_digit()) return false;
            v.post = c.number();
            return v.post.has_value();
        })) {
        static constexpr std::string_view post_words[] = {"post", "rev", "r"};
        attempt(c, [&] {
            c.accept_separator();
            for (const auto word : post_words) {
                if (c.accept(word)) {
                    v.post = optional_number(c);
                    return true;
                }
            }
            return false;
        });
    }

    // dev release
    attempt(c, [&] {
        c.accept_separator();
        if (!c.accept("dev")) return false;
        v.dev = optional_number(c);
        return true;
    });

    if (!c.done()) return std::nullopt;
    return v;
}

}  // namespace korvane::envs
