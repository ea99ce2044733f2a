#pragma once
// Letter case of Unicode scalar values, for the password policy: uppercase and lowercase in any
// script, not only A to Z.

namespace mirrowdale::server {

bool is_unicode_uppercase(char32_t c);
bool is_unicode_lowercase(char32_t c);

}  // namespace mirrowdale::server
