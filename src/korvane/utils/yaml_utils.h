#pragma once
// YAML documents: an ordered tree of mappings, sequences and scalars, the safe
// loader (libyaml parser + YAML 1.1 plain-scalar resolution) and the block-style
// writer used for every settings file.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace korvane::yaml_utils {

// Parse or emit failure; the text carries libyaml's problem and position.
class YamlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A YAML timestamp: a date, or a date and time with an optional UTC offset.
struct YamlTimestamp {
    int year = 1970;
    int month = 1;
    int day = 1;
    bool has_time = false;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<int> utc_offset_minutes;  // set when the text carried a zone (Z gives 0)

    // "2001-12-14", or "2001-12-14 21:59:43.100000-05:00" (fraction only when non-zero).
    std::string to_string() const;
    bool operator==(const YamlTimestamp&) const = default;
};

class YamlNode;
using YamlSequence = std::vector<YamlNode>;

// An integer beyond 64 bits, kept exactly as it was written (a stored id must not
// turn into a rounded float on an unrelated save).
struct YamlBigInt {
    std::string text;  // the plain scalar as written, e.g. "18446744073709551616"
    bool operator==(const YamlBigInt&) const = default;
};

// A mapping that keeps its keys in insertion (file) order; keys are nodes, so a
// key written as 1 stays an integer. Look-ups by text match text keys only.
// Text and integer keys are hash-indexed, so building a mapping of n keys costs
// O(n), not O(n^2). Keys must not be changed through the iterators.
class YamlMapping {
public:
    struct Entry;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    YamlMapping();
    YamlMapping(const YamlMapping&);
    YamlMapping(YamlMapping&&) noexcept;
    YamlMapping& operator=(const YamlMapping&);
    YamlMapping& operator=(YamlMapping&&) noexcept;
    ~YamlMapping();

    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    const YamlNode* find(std::string_view key) const;
    YamlNode* find(std::string_view key);
    const YamlNode* find(const YamlNode& key) const;
    YamlNode* find(const YamlNode& key);
    const YamlNode* find(const std::string& key) const { return find(std::string_view(key)); }
    YamlNode* find(const std::string& key) { return find(std::string_view(key)); }
    const YamlNode* find(const char* key) const { return find(std::string_view(key)); }
    YamlNode* find(const char* key) { return find(std::string_view(key)); }
    bool contains(std::string_view key) const;
    // Replaces the value of an existing key in place, otherwise appends.
    void set(const YamlNode& key, YamlNode value);
    void set(std::string_view key, YamlNode value);
    void set(const std::string& key, YamlNode value);
    void set(const char* key, YamlNode value);
    // Value of key, appending a null entry when absent.
    YamlNode& operator[](std::string_view key);
    bool erase(std::string_view key);
    void clear();

    // Equal when both hold the same keys with equal values, in any order.
    bool operator==(const YamlMapping& other) const;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::optional<std::size_t> position_of(const YamlNode& key) const;
    std::optional<std::size_t> position_of(std::string_view key) const;
    void index_entry(std::size_t position);
    void rebuild_index();

    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> text_index_;
    std::unordered_map<std::int64_t, std::size_t> int_index_;
    std::vector<std::size_t> other_keys_;  // positions of keys of any other kind (rare)
};

class YamlNode {
public:
    enum class Kind { Null, Bool, Int, Float, String, Timestamp, Sequence, Mapping, BigInt };

    YamlNode() = default;
    YamlNode(std::nullptr_t) {}
    YamlNode(bool v) : value_(v) {}
    YamlNode(int v) : value_(static_cast<std::int64_t>(v)) {}
    YamlNode(long v) : value_(static_cast<std::int64_t>(v)) {}
    YamlNode(long long v) : value_(static_cast<std::int64_t>(v)) {}
    YamlNode(double v) : value_(v) {}
    YamlNode(const char* v) : value_(std::string(v)) {}
    YamlNode(std::string_view v) : value_(std::string(v)) {}
    YamlNode(std::string v) : value_(std::move(v)) {}
    YamlNode(YamlTimestamp v) : value_(v) {}
    YamlNode(YamlBigInt v) : value_(std::move(v)) {}
    YamlNode(YamlSequence v) : value_(std::move(v)) {}
    YamlNode(YamlMapping v) : value_(std::move(v)) {}

    static YamlNode mapping() { return YamlNode(YamlMapping{}); }
    static YamlNode sequence() { return YamlNode(YamlSequence{}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_float() const { return kind() == Kind::Float; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_timestamp() const { return kind() == Kind::Timestamp; }
    bool is_sequence() const { return kind() == Kind::Sequence; }
    bool is_mapping() const { return kind() == Kind::Mapping; }
    bool is_big_int() const { return kind() == Kind::BigInt; }
    bool is_scalar() const { return !is_sequence() && !is_mapping(); }

    // Checked accessors: throw std::bad_variant_access on a different kind.
    bool as_bool() const { return std::get<bool>(value_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(value_); }
    double as_float() const { return std::get<double>(value_); }
    const std::string& as_string() const { return std::get<std::string>(value_); }
    const YamlTimestamp& as_timestamp() const { return std::get<YamlTimestamp>(value_); }
    const YamlBigInt& as_big_int() const { return std::get<YamlBigInt>(value_); }
    const YamlSequence& as_sequence() const { return std::get<YamlSequence>(value_); }
    YamlSequence& as_sequence() { return std::get<YamlSequence>(value_); }
    const YamlMapping& as_mapping() const { return std::get<YamlMapping>(value_); }
    YamlMapping& as_mapping() { return std::get<YamlMapping>(value_); }

    // Mapping look-up by text key; null when this is not a mapping or the key is absent.
    const YamlNode* find(std::string_view key) const;
    YamlNode* find(std::string_view key);

    // Truth value in the usual scripting sense: null, false, 0, 0.0, "" and empty
    // collections are false; everything else (timestamps included) is true.
    bool truthy() const;
    // Text form of a scalar as the dumper writes it plain (true, 5, 1.5, 2001-12-14);
    // a text is returned unchanged; null gives "null"; collections give the empty text.
    std::string scalar_text() const;

    // Same kind and equal value; mappings compare without regard to key order and
    // NaN differs from itself.
    bool operator==(const YamlNode& other) const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, YamlTimestamp, YamlSequence,
                 YamlMapping, YamlBigInt>
        value_;
};

struct YamlMapping::Entry {
    YamlNode key;
    YamlNode value;
};

// Deepest nesting of collections a loaded document may have, aliases counted as the
// depth they expand to. Far beyond any settings file, and far below what the
// recursive walks over a document (load, copy, compare, dump, destruction) can
// take on a 1 MiB thread stack.
inline constexpr std::size_t MAX_NESTING_DEPTH = 128;
// Most nodes a document may write out itself (every scalar, sequence and mapping in
// its text). A flat file of a million and a half keys still loads; past that the
// file is refused as too large rather than taking gigabytes.
inline constexpr std::size_t MAX_DOCUMENT_NODES = 3'000'000;
// Most nodes anchors and aliases may add on top: the copy kept of each anchored
// node and every node an alias expands to. A hundred thousand aliases of a mapping
// of a dozen keys fit; a few lines of nested aliases that would expand a
// billion-fold (the "billion laughs") stop here, at a few hundred megabytes.
inline constexpr std::size_t MAX_ALIAS_NODES = 2'500'000;

// The node budgets of one load; tests pass smaller ones.
struct LoadLimits {
    std::size_t max_nodes = MAX_DOCUMENT_NODES;
    std::size_t max_alias_nodes = MAX_ALIAS_NODES;
};

// Parses one YAML document with the safe loader: mappings, sequences, text,
// integers (beyond 64 bits as YamlBigInt), floats, booleans, null and timestamps;
// aliases and merge keys are expanded; quoted scalars stay text. The text is UTF-8,
// with or without a byte-order mark, or UTF-16 (little or big endian) when it starts
// with that encoding's byte-order mark. An empty stream or one holding only comments
// gives null. Throws YamlError on malformed input, invalid UTF-8 or UTF-16, a second
// document, an unsupported tag, nesting deeper than MAX_NESTING_DEPTH, more than
// LoadLimits::max_nodes nodes of its own ("file too large") or more than
// LoadLimits::max_alias_nodes added by anchors and aliases.
YamlNode safe_load(std::string_view text, const LoadLimits& limits = {});
YamlNode safe_load(std::istream& stream, const LoadLimits& limits = {});

// How a plain (unquoted) scalar text reads under YAML 1.1 rules.
YamlNode resolve_plain_scalar(std::string_view text);
// True when the text, written plain, would read back as something other than
// this text (a number, boolean, null, timestamp, merge key or "=").
bool plain_text_is_ambiguous(std::string_view text);

// Serialises a document in block style: keys in document order, unicode as is,
// indent 2, sequences under a key indentless, {} for an empty mapping, strings
// plain where they read back as text and quoted otherwise. line_end is "\n" or "\r\n".
std::string dump(const YamlNode& document, std::string_view line_end);
// The same with the platform's settings-file line end.
std::string dump(const YamlNode& document);

}  // namespace korvane::yaml_utils
