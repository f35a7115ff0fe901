#pragma once
// Unicode helpers on UTF-8 text, backed by ICU's character properties and case mapping.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace velmora::core {

bool is_white_space(char32_t cp);   // the Unicode White_Space property
bool is_alphanumeric(char32_t cp);  // Unicode letters (Alphabetic) and numbers (N*)
bool is_alphabetic(char32_t cp);
bool is_numeric(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

// Full case mapping (language independent: final sigma, U+0130, ß -> SS).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Number of code points.
std::size_t char_count(std::string_view text);

}  // namespace velmora::core
