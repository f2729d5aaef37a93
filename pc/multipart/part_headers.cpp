// A part's header block: its lines collected and checked, and once the
// block ends the part's Content-Disposition and Content-Type read into the
// PartHeaders the handler is given. Part of the Parser's state machine.
#include <algorithm>
#include <cstring>
#include <utility>

#include "common/text.hpp"
#include "pc/multipart/header_value.hpp"
#include "pc/multipart/multipart.hpp"

namespace tw::multipart {

// Turns a part's raw header bytes into one OnPartBegin call. Input may arrive split anywhere:
// pieces gather in line_ until a newline completes a line, which is then checked and, for the two
// headers that are kept, stored as text. The empty line has those stored values parsed, moves the
// state to Content and calls the handler. This reset must come before each block, or a part would
// inherit the previous one's values and have-flags.
Status Parser::beginHeaders() {
  if (++parts_ > limits_.MaxParts) return malformed("too many parts");
  state_ = State::Headers;
  line_.clear();
  disposition_.clear();
  contentType_.clear();
  haveDisposition_ = false;
  haveContentType_ = false;
  return {};
}

// Collects header lines; an empty line ends the block and begins the part.
std::size_t Parser::headerBytes(const char* p, std::size_t n) {
  const void* hit = std::memchr(p, '\n', n);
  // take counts the newline itself: "A: b\r\n" gives 6, of which 5 bytes are appended and the '\r'
  // then dropped, leaving "A: b".
  const std::size_t take = hit == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(hit) - p) + 1;
  // Checked before appending, so a line that never ends cannot grow line_ without bound.
  if (headerSize_ + take > limits_.MaxHeaderBytes) {
    std::ignore = malformed("header block too large");
    return take;
  }
  headerSize_ += take;
  if (hit == nullptr) {
    line_.append(p, n);
    return n;
  }
  line_.append(p, take - 1);
  std::string_view line = line_;
  // Looked for in line_ rather than in p, as the '\r' may have come with an earlier call. A bare
  // '\n' ends a line too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    std::ignore = beginPart();
  } else {
    std::ignore = headerLine(line);
  }
  line_.clear();
  return take;
}

Status Parser::headerLine(std::string_view line) {
  // front() needs a non-empty line, which headerBytes ensures.
  if (detail::isSpaceOrTab(line.front())) return malformed("folded header line");
  for (const char c : line) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the < 0x20 test;
    // unsigned, they pass.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return malformed("control character in header");
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return malformed("header line without colon");
  const std::string_view name = line.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), detail::isTokenChar)) return malformed("bad header name");
  const std::string_view value = detail::trimSpaceTab(line.substr(colon + 1));
  if (EqualFoldAscii(name, "content-disposition")) {
    // The flag, not the stored text, marks a repeat, so an empty first value counts too.
    if (haveDisposition_) return malformed("duplicate content-disposition");
    haveDisposition_ = true;
    disposition_ = value;
  } else if (EqualFoldAscii(name, "content-type")) {
    if (haveContentType_) return malformed("duplicate content-type");
    haveContentType_ = true;
    contentType_ = value;
  } else if (EqualFoldAscii(name, "content-transfer-encoding")) {
    // Content is passed on as it is; an encoding that would need decoding
    // is refused rather than stored encoded.
    if (!EqualFoldAscii(value, "binary") && !EqualFoldAscii(value, "8bit") && !EqualFoldAscii(value, "7bit")) {
      return malformed("unsupported content-transfer-encoding");
    }
  }
  return {};
}

Status Parser::beginPart() {
  if (!haveDisposition_) return malformed("part without content-disposition");
  auto parsed = detail::parseHeaderValue(disposition_, false);
  if (!parsed) return malformed("content-disposition: " + parsed.error());
  if (parsed->Type != "form-data") return malformed("part is not form-data");
  PartHeaders headers;
  if (const detail::Param* name = parsed->Find("name"); name != nullptr) headers.Name = name->Value;
  if (headers.Name.empty()) return malformed("part without a name");
  // filename* wins over filename, and a bad one fails the part instead of falling back.
  if (const detail::Param* ext = parsed->Find("filename*"); ext != nullptr) {
    auto decoded = detail::decodeExtendedValue(ext->Value);
    if (!decoded) return malformed("bad filename* parameter");
    headers.Filename = std::move(*decoded);
    headers.IsFile = true;
  } else if (const detail::Param* plain = parsed->Find("filename"); plain != nullptr) {
    headers.Filename = plain->Value;
    // Presence decides: filename="" still makes a file.
    headers.IsFile = true;
  }
  headers.ContentType = contentType_;
  state_ = State::Content;
  lineStart_ = true;
  if (auto st = handler_.OnPartBegin(headers); !st) return fail(st.error());
  return {};
}

}  // namespace tw::multipart
