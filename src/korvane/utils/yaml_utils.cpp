/*
 * Turns YAML text into a tree of YamlNode values and provides look-up, change, comparison and
 * scalar printing on that tree. safe_load deals with byte-order marks and UTF-16, then gives UTF-8
 * text to a Loader, which pulls libyaml events and builds nodes by recursion. Untagged plain
 * scalars pass through classify_plain, and the construct_ functions compute integers, floats and
 * timestamps; plain_text_is_ambiguous asks the same classifier. YamlMapping keeps entries in
 * insertion order with indexes of their positions beside them, so both must change together.
 * Malformed input and exceeded limits end in a YamlError.
 */
#include "korvane/utils/yaml_utils.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <utility>


namespace korvane::yaml_utils {

// ---------------------------------------------------------------- mapping ---

YamlMapping::YamlMapping() = default;
// The indexes hold positions in entries_ rather than addresses, so a member-by-member copy still
// points at the right entries of the copy.
YamlMapping::YamlMapping(const YamlMapping&) = default;
YamlMapping::YamlMapping(YamlMapping&&) noexcept = default;
YamlMapping& YamlMapping::operator=(const YamlMapping&) = default;
YamlMapping& YamlMapping::operator=(YamlMapping&&) noexcept = default;
YamlMapping::~YamlMapping() = default;

std::size_t YamlMapping::size() const { return entries_.size(); }
bool YamlMapping::empty() const { return entries_.empty(); }
// Iteration follows insertion order. Change values through these iterators, not keys: the indexes
// would still list the entry under its old key.
YamlMapping::iterator YamlMapping::begin() { return entries_.begin(); }
YamlMapping::iterator YamlMapping::end() { return entries_.end(); }
YamlMapping::const_iterator YamlMapping::begin() const { return entries_.begin(); }
YamlMapping::const_iterator YamlMapping::end() const { return entries_.end(); }

// Text keys have their own index, so this overload finds string keys and no others: "1" does not
// find an entry whose key is the integer 1.
std::optional<std::size_t> YamlMapping::position_of(std::string_view key) const {
    auto it = text_index_.find(key);
    if (it == text_index_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Strings and integers use their index; other kinds of key are compared one by one through
// other_keys_. Node equality requires equal kinds, so the integer 1 and the float 1.0 are two
// different keys.
std::optional<std::size_t> YamlMapping::position_of(const YamlNode& key) const {
    if (key.is_string()) {
        return position_of(std::string_view(key.as_string()));
    }
    if (key.is_int()) {
        auto it = int_index_.find(key.as_int());
        if (it == int_index_.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    for (std::size_t position : other_keys_) {
        if (entries_[position].key == key) {
            return position;
        }
    }
    return std::nullopt;
}

// Expects the entry to be in entries_ already and its key to be new. emplace keeps the first
// position for a key, so the setters look for an existing entry before they append and call this.
void YamlMapping::index_entry(std::size_t position) {
    const YamlNode& key = entries_[position].key;
    if (key.is_string()) {
        text_index_.emplace(key.as_string(), position);
    } else if (key.is_int()) {
        int_index_.emplace(key.as_int(), position);
    } else {
        other_keys_.push_back(position);
    }
}

void YamlMapping::rebuild_index() {
    text_index_.clear();
    int_index_.clear();
    other_keys_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        index_entry(i);
    }
}

const YamlNode* YamlMapping::find(std::string_view key) const {
    const auto position = position_of(key);
    return position ? &entries_[*position].value : nullptr;
}

YamlNode* YamlMapping::find(std::string_view key) {
    // The const overload does the search; the cast is sound because the object this was called on
    // is not const.
    return const_cast<YamlNode*>(std::as_const(*this).find(key));
}

const YamlNode* YamlMapping::find(const YamlNode& key) const {
    const auto position = position_of(key);
    return position ? &entries_[*position].value : nullptr;
}

YamlNode* YamlMapping::find(const YamlNode& key) {
    return const_cast<YamlNode*>(std::as_const(*this).find(key));
}

bool YamlMapping::contains(std::string_view key) const { return find(key) != nullptr; }

// An existing key keeps its place and its stored key, and just the value is replaced. A new key
// goes to the end, and its position, size() - 1 after the push, is indexed at once so that the
// next find sees it.
void YamlMapping::set(const YamlNode& key, YamlNode value) {
    if (YamlNode* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries_.push_back(Entry{key, std::move(value)});
    index_entry(entries_.size() - 1);
}

void YamlMapping::set(std::string_view key, YamlNode value) {
    if (YamlNode* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries_.push_back(Entry{YamlNode(key), std::move(value)});
    index_entry(entries_.size() - 1);
}

// Both forward to the string_view overload, so all text keys follow one path.
void YamlMapping::set(const std::string& key, YamlNode value) { set(std::string_view(key), std::move(value)); }
void YamlMapping::set(const char* key, YamlNode value) { set(std::string_view(key), std::move(value)); }

// A missing key is added with a null value, so even a read through this operator can grow the
// mapping; use find to look without adding. Treat the reference as good only until the mapping
// next changes.
YamlNode& YamlMapping::operator[](std::string_view key) {
    if (YamlNode* existing = find(key)) {
        return *existing;
    }
    entries_.push_back(Entry{YamlNode(key), YamlNode()});
    index_entry(entries_.size() - 1);
    return entries_.back().value;
}

bool YamlMapping::erase(std::string_view key) {
    const auto position = position_of(key);
    if (!position) {
        return false;
    }
    // The order of the remaining entries is kept. Erasing position 1 of 4 moves positions 2 and 3
    // down to 1 and 2, so the stored positions are stale until the rebuild below.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*position));
    rebuild_index();  // later positions moved; erasing is rare next to look-ups
    return true;
}

void YamlMapping::clear() {
    entries_.clear();
    rebuild_index();
}

// Order does not matter: {a: 1, b: 2} equals {b: 2, a: 1}. Keys are unique within a mapping, so
// with equal sizes it is enough to find each entry of this side in the other.
bool YamlMapping::operator==(const YamlMapping& other) const {
    if (entries_.size() != other.entries_.size()) {
        return false;
    }
    for (const auto& e : entries_) {
        const YamlNode* v = other.find(e.key);
        if (v == nullptr || !(*v == e.value)) {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------- node ---

const YamlNode* YamlNode::find(std::string_view key) const {
    // A node that is not a mapping gives the same null pointer as a missing key, so callers need
    // no kind check first.
    return is_mapping() ? as_mapping().find(key) : nullptr;
}

YamlNode* YamlNode::find(std::string_view key) { return is_mapping() ? as_mapping().find(key) : nullptr; }

// Containers and strings count as true when they are not empty, so the strings "false" and "0" are
// both true. Numbers are false at zero, including -0.0.
bool YamlNode::truthy() const {
    switch (kind()) {
        case Kind::Null: return false;
        case Kind::Bool: return as_bool();
        case Kind::Int: return as_int() != 0;
        case Kind::Float: return as_float() != 0.0;  // NaN is true
        case Kind::String: return !as_string().empty();
        case Kind::Timestamp: return true;
        case Kind::Sequence: return !as_sequence().empty();
        case Kind::Mapping: return !as_mapping().empty();
        case Kind::BigInt: return true;  // never zero: it lies beyond 64 bits
    }
    // The switch has no default, so a compiler can warn when a new Kind lacks a case; this return
    // serves a value outside the enum.
    return false;
}

namespace {

// Shortest text that reads back as the same double, laid out the way the usual
// scripting runtime prints floats (fixed for exponents -4..15, else scientific),
// with ".0" added to a mantissa without a dot, as the usual dumper does.
std::string float_text(double v) {
    if (std::isnan(v)) {
        return ".nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? ".inf" : "-.inf";
    }
    char buf[64];
    // Scientific form gives one digit before the dot and an exponent, from which both layouts are
    // built. 1234.5 comes out as "1.2345e+03", which leaves the digits "12345" and the exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant) {
        if (c != '.') {
            digits += c;
        }
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    std::string out;
    if (exp >= -4 && exp < 16) {
        // The first exp + 1 digits form the integer part, padded with zeros when there are too
        // few. "12345" with exponent 3 gives "1234.5"; 100.0 has the single digit "1" and exponent
        // 2 and gives "100.0".
        if (exp >= 0) {
            std::string int_part = digits.substr(0, std::min<std::size_t>(digits.size(), exp + 1));
            while (int_part.size() < static_cast<std::size_t>(exp + 1)) {
                int_part += '0';
            }
            std::string frac = digits.size() > static_cast<std::size_t>(exp + 1) ? digits.substr(exp + 1) : "";
            out = int_part + "." + (frac.empty() ? "0" : frac);
        } else {
            // A negative exponent puts -exp - 1 zeros after the dot: digits "25" with exponent -4
            // give "0.00025".
            out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
    } else {
        // The dot and the signed exponent are both needed for match_float to take the text as a
        // float again: 1e16 is written "1.0e+16", while "1e16" would load as a string.
        out = digits.substr(0, 1);
        out += ".";
        out += digits.size() > 1 ? digits.substr(1) : "0";
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += ebuf;
    }
    return sign + out;
}

}  // namespace

// A sequence or mapping gives empty text, the same as an empty string does, so check the kind
// first where the difference matters. A BigInt returns the digits as they were written.
std::string YamlNode::scalar_text() const {
    switch (kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return as_bool() ? "true" : "false";
        case Kind::Int: return std::to_string(as_int());
        case Kind::Float: return float_text(as_float());
        case Kind::String: return as_string();
        case Kind::Timestamp: return as_timestamp().to_string();
        case Kind::BigInt: return as_big_int().text;
        case Kind::Sequence:
        case Kind::Mapping: return "";
    }
    return "";
}

bool YamlNode::operator==(const YamlNode& other) const {
    // Kinds are compared before values, so the integer 1 does not equal the float 1.0. Floats use
    // the plain comparison, under which NaN differs from itself.
    if (kind() != other.kind()) {
        return false;
    }
    switch (kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return as_bool() == other.as_bool();
        case Kind::Int: return as_int() == other.as_int();
        case Kind::Float: return as_float() == other.as_float();
        case Kind::String: return as_string() == other.as_string();
        case Kind::Timestamp: return as_timestamp() == other.as_timestamp();
        case Kind::Sequence: return as_sequence() == other.as_sequence();
        case Kind::Mapping: return as_mapping() == other.as_mapping();
        case Kind::BigInt: return as_big_int() == other.as_big_int();
    }
    return false;
}

// A date without a time stops after the day. Microseconds are left out when zero and otherwise
// take six digits, so 2500 prints as ".002500".
std::string YamlTimestamp::to_string() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    std::string out = buf;
    if (!has_time) {
        return out;
    }
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", hour, minute, second);
    out += buf;
    if (microsecond != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", microsecond);
        out += buf;
    }
    if (utc_offset_minutes) {
        // The sign is printed separately from the absolute parts. An offset of -30 has zero hours,
        // and printing the signed hour would lose the minus; this way it becomes "-00:30", and
        // -330 becomes "-05:30".
        int off = *utc_offset_minutes;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
        out += buf;
    }
    return out;
}

// --------------------------------------------------------------- resolver ---

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes [set]* (at least min characters) from s at i.
template <class Pred>
bool eat_many(std::string_view s, std::size_t& i, Pred pred, std::size_t min) {
    // i moves past the run even when the run is shorter than min, so a caller that gets false must
    // not go on from i.
    std::size_t start = i;
    while (i < s.size() && pred(s[i])) {
        ++i;
    }
    return i - start >= min;
}

bool eat_char(std::string_view s, std::size_t& i, char c) {
    if (i < s.size() && s[i] == c) {
        ++i;
        return true;
    }
    return false;
}

void eat_sign(std::string_view s, std::size_t& i) {
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        ++i;
    }
}

auto digit_or_us = [](char c) { return is_digit(c) || c == '_'; };

// (":" [0-5]?[0-9])+
bool eat_sexagesimal_tail(std::string_view s, std::size_t& i) {
    // Two digits are tried before one. In ":75" the 7 cannot start a two-digit group, so one digit
    // is taken and the 5 is left over; the callers' end-of-text checks then refuse the whole
    // scalar.
    int groups = 0;
    while (i < s.size() && s[i] == ':') {
        std::size_t j = i + 1;
        if (j + 1 < s.size() && s[j] >= '0' && s[j] <= '5' && is_digit(s[j + 1])) {
            j += 2;
        } else if (j < s.size() && is_digit(s[j])) {
            j += 1;
        } else {
            return false;
        }
        i = j;
        ++groups;
    }
    return groups > 0;
}

// Empty plain text is null, which is how "key:" with nothing after it gets a null value. A quoted
// empty string does not come through here and stays a string.
bool match_null(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The result has two layers: no value means the text is not a boolean, while a held false means it
// is one. Only the listed spellings count, so "yEs" and "y" stay strings.
std::optional<bool> match_bool(std::string_view s) {
    static const char* const kTrue[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static const char* const kFalse[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (const char* t : kTrue) {
        if (s == t) {
            return true;
        }
    }
    for (const char* f : kFalse) {
        if (s == f) {
            return false;
        }
    }
    return std::nullopt;
}

// Checks the form alone; construct_int computes the value and deals with the range. The accepted
// forms are binary, hexadecimal, octal with a leading 0, decimal, and base 60 such as "12:30".
bool match_int(std::string_view s) {
    std::size_t i = 0;
    eat_sign(s, i);
    std::string_view r = s.substr(i);
    if (r.empty()) {
        return false;
    }
    auto all = [&](std::size_t from, auto pred) {
        if (from >= r.size()) {
            return false;
        }
        return std::all_of(r.begin() + static_cast<std::ptrdiff_t>(from), r.end(), pred);
    };
    if (r.size() >= 2 && r[0] == '0' && r[1] == 'b') {
        return all(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
    }
    if (r.size() >= 2 && r[0] == '0' && r[1] == 'x') {
        return all(2, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; });
    }
    if (r == "0") {
        return true;
    }
    // A leading zero means octal, so "0755" is the number 493, while "089" has digits outside 0 to
    // 7 and stays a string.
    if (r[0] == '0') {
        return all(1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    }
    if (r[0] < '1' || r[0] > '9') {
        return false;
    }
    std::size_t j = 1;
    eat_many(r, j, digit_or_us, 0);
    if (j == r.size()) {
        return true;
    }
    return eat_sexagesimal_tail(r, j) && j == r.size();
}

// Once an e is seen, a sign and at least one digit must follow. "1.5e+3" is therefore a float and
// "1.5e3" a string.
bool match_exponent(std::string_view s, std::size_t& i) {
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '-' || s[j] == '+')) {
            ++j;
            if (eat_many(s, j, is_digit, 1)) {
                i = j;
                return true;
            }
        }
        return false;
    }
    return true;  // the exponent is optional
}

bool match_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN" || s == ".inf" || s == ".Inf" || s == ".INF") {
        return true;
    }
    std::size_t i = 0;
    // \.[0-9][0-9_]*(exp)?   (no sign)
    if (!s.empty() && s[0] == '.') {
        i = 1;
        if (i < s.size() && is_digit(s[i])) {
            ++i;
            eat_many(s, i, digit_or_us, 0);
            return match_exponent(s, i) && i == s.size();
        }
        return false;
    }
    // After a sign the text must go on with an infinity or a digit, so ".5" is a float but "-.5"
    // is a string.
    eat_sign(s, i);
    std::string_view r = s.substr(i);
    if (r == ".inf" || r == ".Inf" || r == ".INF") {
        return true;
    }
    std::size_t j = 0;
    if (j >= r.size() || !is_digit(r[j])) {
        return false;
    }
    ++j;
    eat_many(r, j, digit_or_us, 0);
    // Plain decimal floats need the dot: "1.0" and "1." match, and "1e+5" does not.
    if (j < r.size() && r[j] == '.') {
        ++j;
        eat_many(r, j, digit_or_us, 0);
        return match_exponent(r, j) && j == r.size();
    }
    // A base 60 float needs a dot after its last group, as in "1:30.5". Without one this returns
    // false, and match_int gets to claim the text.
    if (j < r.size() && r[j] == ':') {
        if (!eat_sexagesimal_tail(r, j) || !eat_char(r, j, '.')) {
            return false;
        }
        eat_many(r, j, digit_or_us, 0);
        return j == r.size();
    }
    return false;
}

// The parts are views into the matched text, which must outlive this object. A part that was not
// present stays empty.
struct TimestampMatch {
    std::string_view year, month, day, hour, minute, second, fraction, tz_sign, tz_hour, tz_minute;
    bool has_time = false;
    bool has_tz = false;
    bool utc = false;
};

// Checks the shape but not the ranges. Text shaped like a date with month 13 matches here and is
// refused later by construct_timestamp, so it fails the load instead of becoming a string.
std::optional<TimestampMatch> match_timestamp(std::string_view s) {
    TimestampMatch m;
    std::size_t i = 0;
    // Takes as many digits as it can up to max and fails below min. A third digit in a month is
    // thus left for the following eat_char, which then fails on it.
    auto take_digits = [&](std::size_t min, std::size_t max, std::string_view& out) {
        std::size_t start = i;
        while (i < s.size() && i - start < max && is_digit(s[i])) {
            ++i;
        }
        if (i - start < min) {
            return false;
        }
        out = s.substr(start, i - start);
        return true;
    };
    if (!take_digits(4, 4, m.year) || !eat_char(s, i, '-') || !take_digits(1, 2, m.month) ||
        !eat_char(s, i, '-') || !take_digits(1, 2, m.day)) {
        return std::nullopt;
    }
    if (i == s.size()) {
        // The date-only form needs two-digit month and day.
        if (m.month.size() != 2 || m.day.size() != 2) {
            return std::nullopt;
        }
        return m;
    }
    // A time is set off by one T or t, or by one or more blanks. Anything else after the day means
    // that this is not a timestamp.
    if (s[i] == 'T' || s[i] == 't') {
        ++i;
    } else if (!eat_many(s, i, [](char c) { return c == ' ' || c == '\t'; }, 1)) {
        return std::nullopt;
    }
    m.has_time = true;
    if (!take_digits(1, 2, m.hour) || !eat_char(s, i, ':') || !take_digits(2, 2, m.minute) ||
        !eat_char(s, i, ':') || !take_digits(2, 2, m.second)) {
        return std::nullopt;
    }
    if (eat_char(s, i, '.')) {
        std::size_t start = i;
        eat_many(s, i, is_digit, 0);
        m.fraction = s.substr(start, i - start);
    }
    if (i == s.size()) {
        return m;
    }
    // Blanks may stand before the zone. From here on a zone is required, because text that ended
    // after the seconds has already returned.
    eat_many(s, i, [](char c) { return c == ' ' || c == '\t'; }, 0);
    if (eat_char(s, i, 'Z')) {
        m.has_tz = true;
        m.utc = true;
    } else if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        m.tz_sign = s.substr(i, 1);
        ++i;
        if (!take_digits(1, 2, m.tz_hour)) {
            return std::nullopt;
        }
        if (eat_char(s, i, ':')) {
            if (!take_digits(2, 2, m.tz_minute)) {
                return std::nullopt;
            }
        }
        m.has_tz = true;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) {
        return std::nullopt;
    }
    return m;
}

// The callers pass between one and six digits, so the value fits an int. from_chars works on the
// bounded range, so the views need no terminating zero.
int to_int(std::string_view digits) {
    int v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return v;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Turns the matched parts into numbers and checks them against the calendar and the clock. Leap
// seconds are refused, since second must be below 60, and February 29 passes in leap years alone.
YamlTimestamp construct_timestamp(const TimestampMatch& m, std::string_view text) {
    YamlTimestamp ts;
    ts.year = to_int(m.year);
    ts.month = to_int(m.month);
    ts.day = to_int(m.day);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool valid = ts.year >= 1 && ts.month >= 1 && ts.month <= 12 && ts.day >= 1 &&
                 ts.day <= kDays[std::clamp(ts.month, 1, 12) - 1] + ((ts.month == 2 && is_leap(ts.year)) ? 1 : 0);
    if (m.has_time) {
        ts.has_time = true;
        ts.hour = to_int(m.hour);
        ts.minute = to_int(m.minute);
        ts.second = to_int(m.second);
        valid = valid && ts.hour < 24 && ts.minute < 60 && ts.second < 60;
        // Digits past the sixth are cut off, not rounded, and short fractions are padded on the
        // right: ".5" becomes 500000 microseconds and ".1234567" becomes 123456.
        std::string frac(m.fraction.substr(0, 6));
        while (frac.size() < 6) {
            frac += '0';
        }
        ts.microsecond = to_int(frac);
        if (m.has_tz) {
            if (m.utc) {
                ts.utc_offset_minutes = 0;
            } else {
                int h = to_int(m.tz_hour);
                int mi = m.tz_minute.empty() ? 0 : to_int(m.tz_minute);
                // The offset is worked out without its sign, which is applied to the total below.
                // "+5:30" gives 330, "-8" gives -480, and "-00:30" keeps its minus as -30.
                int off = h * 60 + mi;
                valid = valid && off < 24 * 60;
                ts.utc_offset_minutes = m.tz_sign == "-" ? -off : off;
            }
        }
    }
    if (!valid) {
        throw YamlError("invalid timestamp: " + std::string(text));
    }
    return ts;
}

std::string without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '_') {
            out += c;
        }
    }
    return out;
}

YamlNode construct_int(std::string_view text) {
    // Beyond 64 bits the value is kept as it was written rather than rounded to a
    // float: a stored id must survive an unrelated save unchanged.
    const YamlNode big{YamlBigInt{std::string(text)}};
    std::string v = without_underscores(text);
    bool negative = false;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        negative = v[0] == '-';
        v.erase(0, 1);
    }
    auto parse = [&](std::string_view digits, int base) -> YamlNode {
        // Text such as "0x_" passes match_int but has no digits left once the underscores are
        // gone, so it ends here as an error.
        if (digits.empty()) {
            throw YamlError("invalid integer: " + std::string(text));
        }
        std::uint64_t u = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
        // Both tests are needed: from_chars reports values past 64 unsigned bits and leaves u
        // untouched, while the comparison catches those that fit u but not a signed integer. The
        // negative side reaches one further, so -9223372036854775808 fits and 9223372036854775808
        // is kept as a BigInt.
        if (res.ec == std::errc::result_out_of_range ||
            u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0)) {
            return big;
        }
        if (res.ec != std::errc{} || res.ptr != digits.data() + digits.size()) {
            throw YamlError("invalid integer: " + std::string(text));
        }
        // The subtraction is done unsigned because the magnitude can be 2^63, which has no
        // positive signed counterpart to negate.
        if (negative) {
            return YamlNode(static_cast<std::int64_t>(0 - u));
        }
        return YamlNode(static_cast<std::int64_t>(u));
    };
    if (v == "0") {
        return YamlNode(0);
    }
    // The prefixes are tested before the octal branch below, which would otherwise take "0b" and
    // "0x" because of their leading zero.
    if (v.rfind("0b", 0) == 0) {
        return parse(std::string_view(v).substr(2), 2);
    }
    if (v.rfind("0x", 0) == 0) {
        return parse(std::string_view(v).substr(2), 16);
    }
    if (!v.empty() && v[0] == '0') {
        return parse(v, 8);
    }
    if (v.find(':') != std::string::npos) {
        // digits and ':' only (the resolver checked the form); a value past the
        // 64-bit range is noticed before it could wrap
        constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        std::uint64_t total = 0;
        std::stringstream parts(v);
        std::string part;
        // Each group is added to sixty times the total so far: "1:30:00" gives 1, then 90, then
        // 5400.
        while (std::getline(parts, part, ':')) {
            std::uint64_t group = 0;
            for (char c : part) {
                const auto digit = static_cast<std::uint64_t>(c - '0');
                // Solved for group, this asks whether group * 10 + digit would pass the limit,
                // without computing the product. It also keeps group at or below limit, so the
                // subtraction in the check on total cannot wrap.
                if (group > (limit - digit) / 10) return big;
                group = group * 10 + digit;
            }
            if (total > (limit - group) / 60) return big;
            total = total * 60 + group;
        }
        // The limit is 2^63, a magnitude that fits a signed integer only with a minus sign.
        if (total == limit && !negative) return big;
        return YamlNode(negative ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total));
    }
    return parse(v, 10);
}

// s is the piece to parse and text is the whole scalar, used for the message. The callers have
// removed the sign from the scalar, so "1.0e+400" gives positive infinity here and construct_float
// applies the sign.
double parse_double(std::string_view s, std::string_view text) {
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, like the usual loader.
        bool big = std::strtod(std::string(s).c_str(), nullptr) != 0.0;
        return big ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) {
        throw YamlError("invalid float: " + std::string(text));
    }
    return d;
}

// Lower case lets one comparison cover all spellings of infinity and NaN. The sign is taken off by
// hand because from_chars does not accept a leading plus.
double construct_float(std::string_view text) {
    std::string v = without_underscores(text);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    double sign = 1.0;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        sign = v[0] == '-' ? -1.0 : 1.0;
        v.erase(0, 1);
    }
    if (v == ".inf") {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (v == ".nan") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Base 60 floats add up group by group: "1:30.5" is 1 * 60 + 30.5, which is 90.5.
    if (v.find(':') != std::string::npos) {
        double total = 0;
        std::stringstream parts(v);
        std::string part;
        while (std::getline(parts, part, ':')) {
            total = total * 60 + parse_double(part, text);
        }
        return sign * total;
    }
    return sign * parse_double(v, text);
}

// Merge and Value stand for the plain texts "<<" and "=", which have a special meaning but no node
// value of their own.
enum class PlainKind { Null, Bool, Int, Float, Timestamp, Merge, Value, String };

// The one place that decides what a plain scalar means. The loader and plain_text_is_ambiguous
// both rely on it, so a change here alters what is read and what is reported as ambiguous
// together.
PlainKind classify_plain(std::string_view s) {
    // This tests whether a value is held, not the value itself, so "no" is a boolean too.
    if (match_bool(s)) {
        return PlainKind::Bool;
    }
    if (match_float(s)) {
        return PlainKind::Float;
    }
    if (match_int(s)) {
        return PlainKind::Int;
    }
    if (s == "<<") {
        return PlainKind::Merge;
    }
    if (match_null(s)) {
        return PlainKind::Null;
    }
    if (match_timestamp(s)) {
        return PlainKind::Timestamp;
    }
    if (s == "=") {
        return PlainKind::Value;
    }
    return PlainKind::String;
}

}  // namespace

// The matchers run a second time to get at their results; the dereferences hold because
// classify_plain has just seen the same matcher succeed. A plain "<<" is accepted only as a
// mapping key, which the Loader handles before calling this, so here it is an error.
YamlNode resolve_plain_scalar(std::string_view text) {
    switch (classify_plain(text)) {
        case PlainKind::Null: return YamlNode();
        case PlainKind::Bool: return YamlNode(*match_bool(text));
        case PlainKind::Int: return construct_int(text);
        case PlainKind::Float: return YamlNode(construct_float(text));
        case PlainKind::Timestamp: return YamlNode(construct_timestamp(*match_timestamp(text), text));
        case PlainKind::Merge:
        case PlainKind::Value: throw YamlError("no constructor for the plain scalar " + std::string(text));
        case PlainKind::String: break;
    }
    return YamlNode(std::string(text));
}

// True when the text, written without quotes, would load as something other than the same string:
// "no", "12:30", "<<" and empty text all qualify. It looks at scalar types alone; text that breaks
// YAML syntax, such as "a: b", is not reported.
bool plain_text_is_ambiguous(std::string_view text) { return classify_plain(text) != PlainKind::String; }

// ----------------------------------------------------------------- loader ---

namespace {

// A "!!int" in the text reaches the Loader as this prefix followed by "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Recursive reader over libyaml's event stream that keeps one event at a time. The counters,
// anchors and parser position belong to a single pass, so an object serves for one load() call.
class Loader {
public:
    Loader(std::string_view text, const LoadLimits& limits) : text_(text), limits_(limits) {
        if (!yaml_parser_initialize(&parser_)) {
            throw YamlError("cannot initialise the YAML parser");
        }
        // Fixing the encoding stops libyaml from guessing it from the first bytes; safe_load has
        // dealt with the marks by then. The parser reads straight from text_, so the caller's
        // buffer must outlive the Loader.
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    }
    ~Loader() {
        // The current event and the parser own separate libyaml memory. When an error leaves
        // load() early, the pending event is still here to be freed.
        if (has_event_) {
            yaml_event_delete(&event_);
        }
        yaml_parser_delete(&parser_);
    }
    // A copy would hold the same libyaml pointers and free them twice.
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    YamlNode load() {
        next();
        expect(YAML_STREAM_START_EVENT);
        next();
        // A stream without a document, such as empty text or comments alone, loads as null.
        if (event_.type == YAML_STREAM_END_EVENT) {
            return YamlNode();
        }
        expect(YAML_DOCUMENT_START_EVENT);
        next();
        YamlNode root = node();
        next();
        expect(YAML_DOCUMENT_END_EVENT);
        next();
        // A second document is an error, so nothing after the first is dropped in silence.
        if (event_.type != YAML_STREAM_END_EVENT) {
            throw YamlError("expected a single document in the stream");
        }
        return root;
    }

private:
    // Frees the current event before it fetches the next one, so pointers taken from event_.data
    // are dead after this call. Copy anchors, tags and text first.
    void next() {
        if (has_event_) {
            yaml_event_delete(&event_);
            has_event_ = false;
        }
        if (!yaml_parser_parse(&parser_, &event_)) {
            std::string msg = parser_.problem ? parser_.problem : "YAML parse error";
            if (parser_.context) {
                msg = std::string(parser_.context) + ": " + msg;
            }
            // libyaml counts lines and columns from zero and people count from one.
            msg += " (line " + std::to_string(parser_.problem_mark.line + 1) + ", column " +
                   std::to_string(parser_.problem_mark.column + 1) + ")";
            throw YamlError(msg);
        }
        has_event_ = true;
    }

    void expect(yaml_event_type_t type) {
        if (event_.type != type) {
            throw YamlError("unexpected YAML event");
        }
    }

    std::string mark() const {
        return " (line " + std::to_string(event_.start_mark.line + 1) + ", column " +
               std::to_string(event_.start_mark.column + 1) + ")";
    }

    // Every node the text itself holds counts against the document's budget. A file
    // past it is simply too large; saying so (and not blaming anchors) tells the user
    // what is wrong with a big flat file.
    void count(std::size_t n) {
        // Scalars, sequences and mappings add one each, and keys count apart from values: {a: 1,
        // b: 2} costs 5. Reaching the limit exactly is still allowed.
        nodes_ += n;
        if (nodes_ > limits_.max_nodes) {
            throw YamlError("file too large (more than " + std::to_string(limits_.max_nodes) +
                            " nodes)" + mark());
        }
    }

    // Every node of an anchored copy and of an alias expansion counts against the alias
    // budget, before the copy is made: that budget bounds the memory nested aliases take.
    void count_alias(std::size_t n) {
        // An anchored list of three scalars has four nodes, so it costs 4 for the stored copy and
        // 4 more for each alias to it.
        alias_nodes_ += n;
        if (alias_nodes_ > limits_.max_alias_nodes) {
            throw YamlError("anchors and aliases expand to more than " + std::to_string(limits_.max_alias_nodes) +
                            " nodes" + mark());
        }
    }

    // Depth of the collection about to be opened below the current one, counted
    // before its children are read: the recursion never goes past the bound.
    void enter_collection() {
        // Each successful call needs one --depth_ when the collection closes. An exception skips
        // that, which does no harm because the Loader is then given up.
        if (depth_ + 1 > MAX_NESTING_DEPTH) {
            throw YamlError("nesting deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels" + mark());
        }
        ++depth_;
    }

    static std::optional<std::string> tag_of(const yaml_char_t* tag) {
        if (tag == nullptr) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(tag));
    }

    // Stores a copy of an anchored node; the copy counts against the budget.
    void remember(const std::optional<std::string>& anchor, const YamlNode& node, std::size_t nodes,
                  std::size_t height) {
        if (!anchor) {
            return;
        }
        count_alias(nodes);
        // Reusing an anchor name replaces the stored node, so later aliases get the newest one
        // while earlier expansions keep their own copy.
        anchors_[*anchor] = Anchored{node, nodes, height};
    }

    static std::optional<std::string> anchor_of(const yaml_char_t* raw) {
        if (raw == nullptr) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(raw));
    }

    // Builds the node whose first event is current. is_key: the node is a mapping key.
    YamlNode node(bool* is_merge_key = nullptr) {
        // On return the current event is the last one of the node, so the caller moves on with
        // next(). last_height_ and last_size_ then describe this node until the next one is built.
        switch (event_.type) {
            case YAML_ALIAS_EVENT: {
                std::string name = reinterpret_cast<const char*>(event_.data.alias.anchor);
                auto it = anchors_.find(name);
                if (it == anchors_.end()) {
                    throw YamlError("found undefined alias " + name + mark());
                }
                // The copy's levels are added to those already open, because nested aliases could
                // pass the bound without any deep nesting in the text. An aliased scalar has
                // height 0 and adds none.
                if (depth_ + it->second.height > MAX_NESTING_DEPTH) {
                    throw YamlError("nesting deeper than " + std::to_string(MAX_NESTING_DEPTH) +
                                    " levels through alias " + name + mark());
                }
                count_alias(it->second.nodes);
                last_height_ = it->second.height;
                last_size_ = it->second.nodes;
                return it->second.node;
            }
            case YAML_SCALAR_EVENT: return scalar(is_merge_key);
            case YAML_SEQUENCE_START_EVENT: return sequence();
            case YAML_MAPPING_START_EVENT: return mapping();
            default: throw YamlError("unexpected YAML event" + mark());
        }
    }

    YamlNode scalar(bool* is_merge_key) {
        count(1);
        const auto& sc = event_.data.scalar;
        std::string text(reinterpret_cast<const char*>(sc.value), sc.length);
        auto tag = tag_of(sc.tag);
        YamlNode result;
        if (!tag) {
            // This flag is set for an unquoted scalar, so 12 becomes an integer while "12" in
            // quotes goes to the branch below and stays a string.
            if (sc.plain_implicit) {
                // A plain "<<" in key position is only reported to mapping(), which does the
                // merge. Without this test it would reach resolve_plain_scalar and fail.
                if (is_merge_key != nullptr && text == "<<") {
                    *is_merge_key = true;
                    result = YamlNode(text);
                } else {
                    try {
                        result = resolve_plain_scalar(text);
                    } catch (const YamlError& e) {
                        throw YamlError(std::string(e.what()) + mark());
                    }
                }
            } else {
                result = YamlNode(std::move(text));
            }
        } else if (*tag == "!") {
            result = YamlNode(std::move(text));
        } else {
            result = tagged_scalar(*tag, text);
        }
        remember(anchor_of(sc.anchor), result, 1, 0);
        last_height_ = 0;
        last_size_ = 1;
        return result;
    }

    // An explicit tag overrides the type the text suggests: "!!str 12" is a string, and "!!null"
    // gives null whatever the text says. Tags outside the handled set are errors.
    YamlNode tagged_scalar(const std::string& tag, const std::string& text) {
        if (tag.rfind(kTagPrefix, 0) != 0) {
            throw YamlError("unsupported tag " + tag + mark());
        }
        std::string_view t = std::string_view(tag).substr(kTagPrefix.size());
        try {
            if (t == "str") {
                return YamlNode(text);
            }
            if (t == "null") {
                return YamlNode();
            }
            // The text is lowered first, so a tagged boolean may mix upper and lower case where an
            // untagged one may not. Text that still does not match falls through to the final
            // throw.
            if (t == "bool") {
                std::string lower = text;
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                if (auto b = match_bool(lower)) {
                    return YamlNode(*b);
                }
            } else if (t == "int") {
                return construct_int(text);
            } else if (t == "float") {
                return YamlNode(construct_float(text));
            } else if (t == "timestamp") {
                if (auto m = match_timestamp(text)) {
                    return YamlNode(construct_timestamp(*m, text));
                }
            } else {
                throw YamlError("unsupported tag " + tag);
            }
        } catch (const YamlError& e) {
            throw YamlError(std::string(e.what()) + mark());
        } catch (const std::exception&) {
        }
        throw YamlError("invalid value for " + tag + ": " + text + mark());
    }

    void check_collection_tag(const yaml_char_t* raw, std::string_view expected) {
        auto tag = tag_of(raw);
        if (tag && *tag != "!" && *tag != std::string(kTagPrefix) + std::string(expected)) {
            throw YamlError("unsupported tag " + *tag + mark());
        }
    }

    YamlNode sequence() {
        count(1);
        enter_collection();
        check_collection_tag(event_.data.sequence_start.tag, "seq");
        // Copied now because the next() in the loop frees the event that holds the name. The
        // anchor is stored after the end event, so an alias inside its own collection cannot refer
        // to it and no cycle arises.
        const std::optional<std::string> anchor = anchor_of(event_.data.sequence_start.anchor);
        YamlSequence items;
        std::size_t height = 0;
        std::size_t size = 1;
        for (next(); event_.type != YAML_SEQUENCE_END_EVENT; next()) {
            // last_height_ and last_size_ must be read right after node(), before another child
            // overwrites them. For [[a], b] the inner list has height 1 and size 2, and the outer
            // one height 2 and size 4.
            items.push_back(node());
            height = std::max(height, last_height_);
            size += last_size_;
        }
        --depth_;
        YamlNode result(std::move(items));
        remember(anchor, result, size, height + 1);
        last_height_ = height + 1;
        last_size_ = size;
        return result;
    }

    YamlNode mapping() {
        count(1);
        enter_collection();
        check_collection_tag(event_.data.mapping_start.tag, "map");
        const std::optional<std::string> anchor = anchor_of(event_.data.mapping_start.anchor);
        std::size_t height = 0;
        std::size_t size = 1;  // an upper bound: keys replaced by later duplicates still count
        // The mapping's own entries and the merged ones are gathered apart and joined at the end,
        // so the place of "<<" among the keys does not affect which value wins.
        std::vector<YamlMapping::Entry> own;
        std::vector<YamlMapping::Entry> merged;
        for (next(); event_.type != YAML_MAPPING_END_EVENT; next()) {
            bool is_merge = false;
            YamlNode key = node(&is_merge);
            size += last_size_;
            // Keys must be scalars, whose height is 0, so just the value's height is taken into
            // account below.
            if (!key.is_scalar()) {
                throw YamlError("found unhashable key" + mark());
            }
            next();
            YamlNode value = node();
            height = std::max(height, last_height_);
            size += last_size_;
            if (is_merge) {
                if (value.is_mapping()) {
                    merged.insert(merged.end(), value.as_mapping().begin(), value.as_mapping().end());
                } else if (value.is_sequence()) {
                    std::vector<const YamlMapping*> subs;
                    for (const auto& sub : value.as_sequence()) {
                        if (!sub.is_mapping()) {
                            throw YamlError("expected a mapping for merging" + mark());
                        }
                        subs.push_back(&sub.as_mapping());
                    }
                    // set() lets the last writer win, so the list is reversed to give the earlier
                    // mappings priority: with "<<: [x, y]" a key present in both gets its value
                    // from x.
                    std::reverse(subs.begin(), subs.end());
                    for (const auto* sub : subs) {
                        merged.insert(merged.end(), sub->begin(), sub->end());
                    }
                } else {
                    throw YamlError("expected a mapping or list of mappings for merging" + mark());
                }
            } else {
                own.push_back({std::move(key), std::move(value)});
            }
        }
        // Merged entries go in first and own entries overwrite them. Merging {a: 1, b: 2} into a
        // mapping with b: 3 and c: 4 gives a: 1, b: 3, c: 4, with b in the place the merge gave
        // it. A repeated own key keeps its last value.
        YamlMapping map;
        for (auto& e : merged) {
            map.set(e.key, std::move(e.value));
        }
        for (auto& e : own) {
            map.set(e.key, std::move(e.value));
        }
        --depth_;
        YamlNode result(std::move(map));
        remember(anchor, result, size, height + 1);
        last_height_ = height + 1;
        last_size_ = size;
        return result;
    }

    std::string_view text_;
    LoadLimits limits_;
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    // True while event_ holds libyaml memory that must be freed. It is cleared before parsing, so
    // a failed parse leaves nothing to delete.
    bool has_event_ = false;
    struct Anchored {
        YamlNode node;
        std::size_t nodes = 0;   // nodes an expansion adds to the document
        std::size_t height = 0;  // collection levels it adds below the alias (0: a scalar)
    };
    // Filled when an anchored node is complete. The nodes are stored as values, so aliases hand
    // out copies.
    std::map<std::string, Anchored> anchors_;
    std::size_t nodes_ = 0;        // nodes written in the text
    std::size_t alias_nodes_ = 0;  // nodes added by anchored copies and alias expansions
    std::size_t depth_ = 0;        // collections currently open
    std::size_t last_height_ = 0;  // height of the node built last
    std::size_t last_size_ = 0;    // nodes of the node built last
};

}  // namespace

namespace {

// "Unicode" in the editors of Windows is UTF-16 with a byte-order mark. The usual
// Python loader, given the file's bytes, reads such a file by its mark, and so do we:
// the text is turned into UTF-8 here (without the mark) and parsed as any other.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) {
        throw YamlError("invalid UTF-16: an odd number of bytes");
    }
    // Reads the two bytes at i as one unit in the given byte order. The unsigned casts keep bytes
    // from 0x80 up from turning negative before the shift.
    auto unit_at = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit_at(i);
        if (c >= 0xDC00 && c <= 0xDFFF) {
            throw YamlError("invalid UTF-16: a lone low surrogate at byte " + std::to_string(i));
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The second half needs bytes i + 2 and i + 3. When the text ends first, low becomes
            // 0, which fails the range test and is reported like any other unpaired half.
            const char32_t low = i + 3 < bytes.size() ? unit_at(i + 2) : 0;
            if (low < 0xDC00 || low > 0xDFFF) {
                throw YamlError("invalid UTF-16: a lone high surrogate at byte " + std::to_string(i));
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
            // 0x1F600. The extra step of i skips the second half, which the loop would otherwise
            // refuse as a lone low surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Each call gets a new Loader, so budgets, depth and anchors start afresh for each text.
YamlNode load_utf8(std::string_view text, const LoadLimits& limits) {
    Loader loader(text, limits);
    return loader.load();
}

}  // namespace

YamlNode safe_load(std::string_view text, const LoadLimits& limits) {
    // Editors on Windows start UTF-8 files with a byte-order mark; it is no content.
    constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
    constexpr std::string_view utf16le_bom = "\xFF\xFE";
    constexpr std::string_view utf16be_bom = "\xFE\xFF";
    // substr shortens its result when the text is too short, so empty and one-byte input is
    // compared without reading past the end.
    if (text.substr(0, utf8_bom.size()) == utf8_bom) {
        text.remove_prefix(utf8_bom.size());
    } else if (text.substr(0, 2) == utf16le_bom || text.substr(0, 2) == utf16be_bom) {
        const bool big_endian = text.substr(0, 2) == utf16be_bom;
        // The converted string is a temporary that lives until this full expression ends, which
        // covers the whole load. Byte positions in UTF-16 errors are counted from after the mark.
        return load_utf8(utf16_to_utf8(text.substr(2), big_endian), limits);
    }
    return load_utf8(text, limits);
}

YamlNode safe_load(std::istream& stream, const LoadLimits& limits) {
    // Stream-buffer iterators copy the bytes as they are, blanks and line breaks included, from
    // the current position to the end. The string stays alive while the view made from it is
    // parsed.
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    return safe_load(std::string_view(text), limits);
}

}  // namespace korvane::yaml_utils
