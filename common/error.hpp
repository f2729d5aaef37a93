// Errors as values: fixed sentinels, platform errors and wraps.
//
// A sentinel is a named constant with its own identity and text
// (ErrHashMismatch, "hash mismatch"). A wrap adds a fixed prefix in front of
// another error ("file key nonce: " + inner) and keeps the inner error
// recognisable: Is(err, ErrX) looks through every wrap.
#pragma once

#include <expected>
#include <initializer_list>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>  // std::ignore, for a result dropped on purpose
#include <utility>

namespace tw {

// The identity of a fixed error. Declare each one as
//   inline constexpr ErrorKind ErrSomething{"some text"};
// so that every translation unit shares one address.
struct ErrorKind {
  std::string_view Text;
};

// Platform conditions that callers test for, recognised on errno values too.
inline constexpr ErrorKind ErrNotExist{"file does not exist"};
inline constexpr ErrorKind ErrExist{"file already exists"};
inline constexpr ErrorKind ErrPermission{"permission denied"};

class Error {
 public:
  // An error that is exactly the sentinel.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor): sentinels convert freely

  // A one-off error with its own text and no identity.
  static Error Msg(std::string text);

  // A platform error in the form "op path: reason", reason being the
  // lower-case system text of errnum ("open /x: no such file or directory").
  static Error Sys(std::string_view op, std::string_view path, int errnum);

  // A platform error without an operation: just the lower-case reason.
  static Error FromErrno(int errnum);

  // "prefix: inner", with inner still recognisable through Is().
  static Error Wrap(std::string_view prefix, const Error& inner);

  // An error with its own text that Is(err, k) recognises as each of kinds,
  // for errors that stand for several conditions at once (an HTTP 404 from
  // a service can mean both "not found" conditions a caller asks about).
  static Error Tagged(std::string text, std::initializer_list<const ErrorKind*> kinds);

  const std::string& Text() const { return node_->Text; }

  // The errno carried by this error or any error it wraps, or 0.
  int Errnum() const;

  friend bool Is(const Error& err, const ErrorKind& kind);

 private:
  struct Node {
    std::string Text;
    const ErrorKind* Kind = nullptr;
    int Errnum = 0;
    std::shared_ptr<const Node> Inner;
    std::vector<const ErrorKind*> Also{};
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const ErrorKind& kind);

// The outcome of an operation that can fail: a std::expected holding a T or
// an Error, and nothing more. It is [[nodiscard]], so a call whose result is
// dropped does not compile (-Werror). Where ignoring a failure is right, say
// why beside an explicit discard:
//   std::ignore = db->Close();  // the destructor has no one to report to
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e)  // NOLINT(google-explicit-constructor): a plain expected converts freely
      : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// return Fail(ErrX); / return Fail(Error::Wrap("x", e));
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected<Error>(Error(kind)); }

// Propagation of a failure to the caller, in a function that returns a
// Result or a Status:
//   TW_RETURN_IF_ERROR(db.Exec(sql));            // a Status or any Result
//   TW_ASSIGN_OR_RETURN(auto conn, Open(path));  // declares, or assigns to a name
// Each evaluates its expression once and returns the error unchanged; where
// the caller needs context, write the Error::Wrap out instead.
// TW_ASSIGN_OR_RETURN is several statements (it declares a name in the
// enclosing scope): as the body of an if or a loop, put it in braces.
#define TW_RETURN_IF_ERROR(expr)                                                              \
  do {                                                                                        \
    if (auto twStatus_ = (expr); !twStatus_) return ::tw::Fail(std::move(twStatus_).error()); \
  } while (false)

#define TW_ASSIGN_OR_RETURN(lhs, expr) TW_ASSIGN_OR_RETURN_IMPL_(TW_ERROR_CONCAT_(twResult_, __LINE__), lhs, expr)

// The two above's plumbing: a temporary named after the line.
#define TW_ERROR_CONCAT_INNER_(a, b) a##b
#define TW_ERROR_CONCAT_(a, b) TW_ERROR_CONCAT_INNER_(a, b)
#define TW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                   \
  if (!tmp) return ::tw::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// The platform's text for errnum, first letter in lower case.
std::string errnoText(int errnum);

}  // namespace tw
