/*
 * Keeps each error as an immutable node behind a shared pointer, so copying or wrapping an Error
 * shares nodes instead of duplicating them. Wrap puts a new node in front of the inner one, and
 * Errnum and Is walk that chain from the outermost node inwards.
 */
#include "common/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tw {

Error::Error(const ErrorKind& kind)
    : node_(std::make_shared<const Node>(Node{std::string(kind.Text), &kind, 0, nullptr})) {}

Error Error::Msg(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, 0, nullptr}));
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // tolower is undefined for negative char values, hence the cast to unsigned char. "No such file
  // or directory" becomes "no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, errnum, nullptr}));
}

Error Error::FromErrno(int errnum) {
  return Error(std::make_shared<const Node>(Node{errnoText(errnum), nullptr, errnum, nullptr}));
}

// The full text is joined once, here. The new node has no kind and errno 0 of its own, so Is and
// Errnum find their answers further down the chain.
Error Error::Wrap(std::string_view prefix, const Error& inner) {
  std::string text;
  text.reserve(prefix.size() + 2 + inner.Text().size());
  text.append(prefix).append(": ").append(inner.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, 0, inner.node_}));
}

Error Error::Tagged(std::string text, std::initializer_list<const ErrorKind*> kinds) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, 0, nullptr, std::vector<const ErrorKind*>(kinds)}));
}

int Error::Errnum() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->Inner.get()) {
    if (n->Errnum != 0) return n->Errnum;
  }
  return 0;
}

namespace {
bool errnoMatches(const ErrorKind& kind, int errnum) {
  if (&kind == &ErrNotExist) return errnum == ENOENT;
  // Renaming onto a directory that still has entries may report ENOTEMPTY instead of EEXIST, so
  // both count.
  if (&kind == &ErrExist) return errnum == EEXIST || errnum == ENOTEMPTY;
  if (&kind == &ErrPermission) return errnum == EACCES || errnum == EPERM;
  return false;
}
}  // namespace

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->Inner.get()) {
    if (n->Kind == &kind) return true;
    for (const ErrorKind* k : n->Also) {
      if (k == &kind) return true;
    }
    if (n->Errnum != 0 && errnoMatches(kind, n->Errnum)) return true;
  }
  return false;
}

}  // namespace tw
