// Expansion of bracket groups, evaluated group by group over the set of
// partial expansions that can still end in a match.
//
// Trying the expansions one at a time costs the product of the group sizes,
// and doing it recursively costs a stack frame per group; the patterns come
// from a file another program writes, so neither is acceptable. Instead the
// pattern is read once, left to right, carrying the set of partial
// expansions T that can still end in a match. T can only end in a match
// while it is a prefix of the name, of "*" or of "@admin" (those two match
// everything), or a prefix of the name followed by '*' (the last character
// of a dotted-prefix pattern). Each such T is identified by its kind and its
// length, so the set stays small; a T of any other shape is dropped at once.
// A group maps the set through each of its alternatives, the text after it
// maps it again, and at the end any member that matches the name answers.
// That answer is the one of trying every expansion in turn: some expansion
// matches exactly when a matching one survives in the set. No recursion;
// memory grows with the shorter of pattern and name.
#include "grants/alternation_expansion.h"

#include <cstdint>
#include <cstring>

#include "util/alloc.h"

namespace bx {
namespace {

constexpr const char* whole_star_text = "*";
constexpr const char* admin_text = "@admin";
constexpr size_t admin_length = 6;

// A partial expansion: base[0, base_length), then a '*' when ends_in_star.
struct partial_text {
    const char* base;
    size_t base_length;
    bool ends_in_star;

    size_t length() const { return base_length + (ends_in_star ? 1 : 0); }
    char at(size_t index) const {
        return ends_in_star && index == base_length ? '*' : base[index];
    }
};

struct target_text {
    const char* text;
    size_t length;
};

enum target_index { name_target = 0, whole_star_target = 1, admin_target = 2, target_count = 3 };

// Numbering of the partial expansions a name allows: name prefixes of
// length 0 .. name_prefix_count - 1, then name prefixes of length q - 1
// followed by '*' for q = 1 .. star_count, then the prefixes of "*" and of
// "@admin". Expansions never outgrow their pattern, which bounds both counts.
struct partial_space {
    target_text targets[target_count];
    size_t name_prefix_count;
    size_t star_count;

    size_t star_base() const { return name_prefix_count; }
    size_t whole_star_base() const { return name_prefix_count + star_count; }
    size_t admin_base() const { return whole_star_base() + 2; }
    size_t size() const { return admin_base() + admin_length + 1; }
};

// The live set: ids in insertion order and a mark per possible id.
struct partial_set {
    size_t* ids;
    uint8_t* marks;
    size_t count;
};

void add_partial(partial_set& set, size_t id) {
    if (set.marks[id] != 0) return;
    set.marks[id] = 1;
    set.ids[set.count++] = id;
}

void clear_partials(partial_set& set) {
    for (size_t i = 0; i < set.count; ++i) set.marks[set.ids[i]] = 0;
    set.count = 0;
}

partial_text decode_partial(const partial_space& space, size_t id) {
    const char* name = space.targets[name_target].text;
    if (id < space.star_base()) return {name, id, false};
    if (id < space.whole_star_base()) return {name, id - space.star_base(), true};
    if (id < space.admin_base()) return {whole_star_text, id - space.whole_star_base(), false};
    return {admin_text, id - space.admin_base(), false};
}

// The id of target[0, length), or space.size() when it has none.
size_t target_prefix_id(const partial_space& space, int target, size_t length) {
    switch (target) {
    case name_target:
        return length < space.name_prefix_count ? length : space.size();
    case whole_star_target:
        return space.whole_star_base() + length;
    default:
        return space.admin_base() + length;
    }
}

bool is_prefix_of(const partial_text& partial, const target_text& target) {
    if (partial.length() > target.length) return false;
    // Short-circuits the name against itself, the only long comparison.
    if (partial.base != target.text &&
        std::memcmp(partial.base, target.text, partial.base_length) != 0) {
        return false;
    }
    return !partial.ends_in_star || target.text[partial.base_length] == '*';
}

// Adds to `next` what the partial expansion `id` becomes when `text` of
// `length` bytes is appended, if that can still end in a match.
void extend_partial(const partial_space& space, size_t id, const char* text, size_t length,
                    partial_set& next) {
    if (length == 0) {
        add_partial(next, id);
        return;
    }
    partial_text partial = decode_partial(space, id);
    size_t used = partial.length();
    for (int target = 0; target < target_count; ++target) {
        const target_text& goal = space.targets[target];
        if (!is_prefix_of(partial, goal) || length > goal.length - used) continue;
        if (std::memcmp(goal.text + used, text, length) != 0) continue;
        size_t grown = target_prefix_id(space, target, used + length);
        if (grown < space.size()) add_partial(next, grown);
    }
    const target_text& name = space.targets[name_target];
    if (text[length - 1] == '*' && is_prefix_of(partial, name) &&
        length - 1 <= name.length - used &&
        std::memcmp(name.text + used, text, length - 1) == 0) {
        size_t q = used + length;
        if (q <= space.star_count) add_partial(next, space.star_base() + q - 1);
    }
}

void extend_partials(const partial_space& space, const partial_set& current, const char* text,
                     size_t length, partial_set& next) {
    for (size_t i = 0; i < current.count; ++i) {
        extend_partial(space, current.ids[i], text, length, next);
    }
}

// Whether a complete expansion matches the name as a group-free pattern.
bool expansion_matches(const partial_space& space, size_t id) {
    partial_text partial = decode_partial(space, id);
    for (const target_text& target : space.targets) {
        if (partial.length() == target.length && is_prefix_of(partial, target)) return true;
    }
    size_t length = partial.length();
    if (length < 2 || partial.at(length - 1) != '*' || partial.at(length - 2) != '.') {
        return false;
    }
    partial_text head = {partial.base, length - 1, false};
    return is_prefix_of(head, space.targets[name_target]);
}

// The set just filled becomes the one read; the one read is emptied for
// the next step.
void take_filled_set(partial_set*& current, partial_set*& next) {
    clear_partials(*current);
    partial_set* filled = next;
    next = current;
    current = filled;
}

size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

}  // namespace

bool expand_alternation(const char* pattern, const char* name, bool* no_memory) {
    size_t pattern_length = std::strlen(pattern);
    size_t name_length = std::strlen(name);
    partial_space space = {
        {{name, name_length}, {whole_star_text, 1}, {admin_text, admin_length}},
        smaller(name_length, pattern_length) + 1,
        smaller(name_length + 1, pattern_length),
    };
    size_t size = space.size();
    // Two sets, the one being read and the one being filled.
    void* block = mem_calloc(size, 2 * (sizeof(size_t) + sizeof(uint8_t)));
    if (block == nullptr) {
        if (no_memory != nullptr) *no_memory = true;
        return false;
    }
    size_t* ids = static_cast<size_t*>(block);
    uint8_t* marks = reinterpret_cast<uint8_t*>(ids + 2 * size);
    partial_set sets[2] = {{ids, marks, 0}, {ids + size, marks + size, 0}};
    partial_set* current = &sets[0];
    partial_set* next = &sets[1];
    add_partial(*current, 0);  // the empty expansion

    const char* rest = pattern;
    while (current->count > 0) {
        const char* open = std::strchr(rest, '[');
        const char* close = open == nullptr ? nullptr : std::strchr(open + 1, ']');
        if (close == nullptr) {  // no further group: the rest is plain text
            extend_partials(space, *current, rest, std::strlen(rest), *next);
            take_filled_set(current, next);
            break;
        }
        if (open > rest) {  // text before the group; adjacent groups have none
            extend_partials(space, *current, rest, static_cast<size_t>(open - rest), *next);
            take_filled_set(current, next);
        }
        const char* alternative = open + 1;
        for (;;) {
            const void* bar_found = std::memchr(alternative, '|', static_cast<size_t>(close - alternative));
            const char* bar = bar_found == nullptr ? close : static_cast<const char*>(bar_found);
            extend_partials(space, *current, alternative, static_cast<size_t>(bar - alternative), *next);
            if (bar == close) break;
            alternative = bar + 1;
        }
        take_filled_set(current, next);
        rest = close + 1;
    }

    bool matched = false;
    for (size_t i = 0; i < current->count && !matched; ++i) {
        matched = expansion_matches(space, current->ids[i]);
    }
    mem_free(block);
    return matched;
}

}  // namespace bx
