// Splitting a fuzz input into the texts a target needs. Header-only, for
// the fuzz targets; uses the standard containers freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bx_fuzz {

// Reads the input front to back: fixed bytes, then texts up to a separator.
class input_reader {
public:
    input_reader(const uint8_t* data, size_t size)
        : text_(reinterpret_cast<const char*>(data), size) {}

    // The next byte, or 0 once the input is used up.
    uint8_t take_byte() {
        return position_ < text_.size() ? static_cast<uint8_t>(text_[position_++]) : 0;
    }

    // The text up to the next `separator` (which is consumed), or up to the
    // end. NUL bytes inside are cut off by the C functions that read it.
    std::string take_until(char separator) {
        size_t end = text_.find(separator, position_);
        if (end == std::string::npos) end = text_.size();
        std::string part = text_.substr(position_, end - position_);
        position_ = end < text_.size() ? end + 1 : end;
        return part;
    }

    // Everything not yet taken.
    std::string take_rest() {
        std::string part = text_.substr(position_);
        position_ = text_.size();
        return part;
    }

private:
    std::string text_;
    size_t position_ = 0;
};

}  // namespace bx_fuzz
