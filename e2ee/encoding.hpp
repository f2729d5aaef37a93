// Byte strings as text: unpadded base64url (alphabet A-Z a-z 0-9 - _).
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "e2ee/format.hpp"

namespace tw::e2ee {

// The unpadded base64url text of data.
std::string EncodeBase64URL(ByteView data);

// Decodes unpadded base64url. Carriage returns and line feeds anywhere in the
// text are skipped; every other character outside the alphabet, the padding
// character '=' included, fails with ErrIllegalBase64, and so does a text
// whose length leaves a single character in its last group. The unused low
// bits of the last character are ignored.
Result<Bytes> DecodeBase64URL(std::string_view text);

}  // namespace tw::e2ee
