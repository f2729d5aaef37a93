#include "common/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tw {

Error::Error(const ErrorKind& kind)
    : node_(std::make_shared<const Node>(Node{std::string(kind.text), &kind, 0, nullptr})) {}

Error Error::msg(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, 0, nullptr}));
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::sys(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, errnum, nullptr}));
}

Error Error::fromErrno(int errnum) {
  return Error(std::make_shared<const Node>(Node{errnoText(errnum), nullptr, errnum, nullptr}));
}

Error Error::wrap(std::string_view prefix, const Error& inner) {
  std::string text;
  text.reserve(prefix.size() + 2 + inner.text().size());
  text.append(prefix).append(": ").append(inner.text());
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, 0, inner.node_}));
}

Error Error::tagged(std::string text, std::initializer_list<const ErrorKind*> kinds) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, 0, nullptr, std::vector<const ErrorKind*>(kinds)}));
}

int Error::errnum() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->inner.get()) {
    if (n->errnum != 0) return n->errnum;
  }
  return 0;
}

namespace {
bool errnoMatches(const ErrorKind& kind, int errnum) {
  if (&kind == &ErrNotExist) return errnum == ENOENT;
  if (&kind == &ErrExist) return errnum == EEXIST || errnum == ENOTEMPTY;
  if (&kind == &ErrPermission) return errnum == EACCES || errnum == EPERM;
  return false;
}
}  // namespace

bool is(const Error& err, const ErrorKind& kind) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->inner.get()) {
    if (n->kind == &kind) return true;
    for (const ErrorKind* k : n->also) {
      if (k == &kind) return true;
    }
    if (n->errnum != 0 && errnoMatches(kind, n->errnum)) return true;
  }
  return false;
}

}  // namespace tw
