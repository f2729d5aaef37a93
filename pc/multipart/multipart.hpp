// Single-pass streaming parser for multipart/form-data request bodies.
//
// The caller pushes the body in buffers of any size as it reads them from the
// socket; the parser reports each part to a Handler as it goes: its headers,
// then its content in pieces, then its end. Content is handed over as spans
// into the caller's buffer; the parser only holds back the few bytes at the
// end of a buffer that may be the start of a delimiter (at most the boundary's
// length plus five), so memory stays constant whatever the body's size.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tw::multipart {

// The Content-Type header does not describe a usable multipart/form-data body.
inline constexpr ErrorKind ErrNotMultipart{"not a multipart form"};
// The body breaks the multipart grammar or one of the parser's limits. Every
// error the parser raises itself is this one, wrapped with details.
inline constexpr ErrorKind ErrMalformed{"malformed multipart body"};

// The longest boundary allowed.
inline constexpr std::size_t kMaxBoundary = 70;

// Reads the boundary from a Content-Type header value such as
// `multipart/form-data; boundary="----x"`. The media type must be
// multipart/form-data (any case); parameters are `name=token` or
// `name="quoted"`, names in any case, none twice. The boundary must be 1 to 70
// of the characters allowed in a boundary and must not end with a space.
// Errors wrap ErrNotMultipart.
Result<std::string> BoundaryFromContentType(std::string_view contentType);

// What a part's headers say about it.
struct PartHeaders {
  std::string Name;         // the form field name; never empty
  std::string Filename;     // as sent (no directory stripping); a filename* value wins
  bool IsFile = false;      // a filename parameter was present, even an empty one
  std::string ContentType;  // the part's Content-Type value, trimmed; empty when absent
};

struct Limits {
  std::size_t MaxHeaderBytes = 16 * 1024;    // one part's header block, line ends and padding included
  std::size_t MaxParts = 100;                // parts in one body
  std::size_t MaxPreambleBytes = 64 * 1024;  // bytes before the first delimiter
};

// Receives the parts. For every part the parser calls OnPartBegin once, then
// OnPartData zero or more times with non-empty pieces of the content in
// order, then OnPartEnd once the delimiter after the content has been seen.
// A span is valid only during the call. An error returned by any callback
// stops the parse and comes back unchanged from Feed(); no callback follows.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Status OnPartBegin(const PartHeaders& headers) = 0;
  virtual Status OnPartData(std::span<const char> data) = 0;
  virtual Status OnPartEnd() = 0;
};

// Push parser for one body. Feed the body in order, then call Finish().
//
// Grammar accepted: a preamble (ignored) up to the first delimiter line; a
// delimiter line is "--" + boundary, optional spaces and tabs, and a line end;
// each part is a header block ending with an empty line, then content up to
// the line end before the next delimiter; the closing delimiter is
// "--" + boundary + "--" and whatever follows it (the epilogue) is ignored.
// Line ends may be CRLF or a bare LF; the line end before a delimiter (CRLF,
// or LF alone) belongs to the delimiter, not to the content. A delimiter
// directly after a part's header block ends a part with empty content.
// "--" + boundary followed by anything other than spaces, tabs, a line end or
// "--" is not a delimiter. Header lines may not be folded.
//
// Parts need `Content-Disposition: form-data` with a non-empty name; a
// Content-Transfer-Encoding other than binary, 8bit or 7bit is refused, since
// content is passed on undecoded. Once Feed() or Finish() has failed, every
// later call returns the same error.
class Parser {
 public:
  // An invalid boundary (see BoundaryFromContentType) makes the first Feed()
  // or Finish() fail with ErrMalformed.
  Parser(std::string boundary, Limits limits, Handler& handler);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Parses the next piece of the body (a std::string or std::string_view
  // converts). An empty piece is allowed.
  Status Feed(std::span<const char> data);

  // Ends the body: fails unless the closing delimiter has been seen. Calling
  // it again after success succeeds again; Feed() after Finish() fails.
  Status Finish();

 private:
  enum class State {
    Preamble,       // before the first delimiter
    AfterBoundary,  // just after "--" + boundary
    ClosingDash,    // after "--" + boundary + "-"
    Padding,        // transport padding after the boundary
    DelimiterCR,    // a CR at the end of a delimiter line
    Headers,        // inside a part's header block
    Content,        // inside a part's content
    Epilogue,       // after the closing delimiter
    Finished,       // Finish() succeeded
    Failed,         // error_ holds the error
  };

  // Runs the state machine over data; returns how many bytes it consumed.
  // Bytes left over are undecided (a possible delimiter start) and number at
  // most lookahead_.
  std::size_t run(const char* data, std::size_t size);
  std::size_t scan(const char* data, std::size_t size);
  std::size_t findDelimiter(const char* data, std::size_t size, std::size_t from) const;
  std::size_t delimiterLine(const char* data, std::size_t size);
  std::size_t headerBytes(const char* data, std::size_t size);
  Status beginHeaders();
  Status headerLine(std::string_view line);
  Status beginPart();
  Status fail(Error err);
  Status malformed(std::string_view detail);

  std::string boundary_;
  std::string delimiter_;  // "\n--" + boundary
  std::size_t lookahead_;  // most bytes a scan can leave undecided
  Limits limits_;
  Handler& handler_;

  State state_ = State::Preamble;
  Error error_{ErrMalformed};  // meaningful only in State::failed
  bool lineStart_ = true;   // the scan position is at the start of a line
  std::string carry_;       // undecided bytes held back from the last feed
  std::size_t preamble_ = 0;
  std::size_t parts_ = 0;
  std::size_t headerSize_ = 0;
  std::string line_;         // the header line being collected
  std::string disposition_;  // Content-Disposition of the part being read
  std::string contentType_;  // Content-Type of the part being read
  bool haveDisposition_ = false;
  bool haveContentType_ = false;
};

}  // namespace tw::multipart
