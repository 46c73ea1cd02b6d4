// Recording the steps of a decision from inside the rules. The words run
// only when the view has a recorder; without one a step costs the null test
// of the macro. A step's form is a string literal whose "%s" are filled
// with words of the system's own and whose "%q" are filled with texts from
// outside it (see decision_step); a form that does not match its texts, or
// holds any other conversion, does not compile. Words longer than 1023
// bytes are cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "acl/decision_view.h"

namespace bx {

namespace step_form_check {

// Not constexpr: a form found wrong while compiling stops the compilation here.
void form_does_not_match_its_texts();

// The number of "%s" and "%q" in `form`; any other '%' is a mistake.
consteval int32_t count_texts(const char* form) {
    int32_t count = 0;
    for (const char* c = form; *c != '\0'; ++c) {
        if (*c != '%') continue;
        if (c[1] != 's' && c[1] != 'q') form_does_not_match_its_texts();
        ++count;
        ++c;
    }
    return count;
}

}  // namespace step_form_check

// A step's form, checked while compiling against the texts given with it.
template <typename... Texts>
struct step_form {
    const char* text;
    template <size_t N>
    consteval step_form(const char (&form)[N]) : text(form) {
        if (step_form_check::count_texts(form) != static_cast<int32_t>(sizeof...(Texts)) ||
            sizeof...(Texts) > static_cast<size_t>(max_step_texts)) {
            step_form_check::form_does_not_match_its_texts();
        }
    }
};

// REQUIRES: view.recorder is not null; `count` matches the form's "%s"
// and "%q"; no text is null.
void record_step_texts(const decision_view& view, step_kind kind, record_location where, const char* form,
                       const char* const* texts, int32_t count);

template <typename... Texts>
void record_step(const decision_view& view, step_kind kind, record_location where,
                 step_form<std::type_identity_t<Texts>...> form, const Texts&... texts) {
    const char* const list[sizeof...(Texts) + 1] = {static_cast<const char*>(texts)..., nullptr};
    record_step_texts(view, kind, where, form.text, list, static_cast<int32_t>(sizeof...(Texts)));
}

inline constexpr record_location no_record{0, 0, -1, -1};

}  // namespace bx

// Records a step when the view has a recorder; the texts are not evaluated
// otherwise.
#define BX_NOTE_STEP(view, kind, where, ...)                                   \
    do {                                                                       \
        if ((view).recorder != nullptr) ::bx::record_step((view), (kind), (where), __VA_ARGS__); \
    } while (0)
