/*
 * Looks up a text by its exact context and source in a small table and returns the Chinese beside
 * it.
 */
#include "desktop/app/qttextsupplement.hpp"

#include <cstring>

namespace tw::desktop {

namespace {

struct Text {
  const char* context;
  const char* source;
  const char* chinese;
};

// The type names QAbstractFileIconProvider gives directories and drives.
constexpr Text kTexts[] = {
    {"QAbstractFileIconProvider", "Folder", "文件夹"},
    {"QAbstractFileIconProvider", "File Folder", "文件夹"},
    {"QAbstractFileIconProvider", "Drive", "驱动器"},
};

}  // namespace

QString QtTextSupplement::translate(const char* context, const char* sourceText, const char*, int) const {
  if (context == nullptr || sourceText == nullptr) return {};
  for (const Text& t : kTexts) {
    if (std::strcmp(context, t.context) == 0 && std::strcmp(sourceText, t.source) == 0) {
      return QString::fromUtf8(t.chinese);
    }
  }
  // A null string, as opposed to an empty literal, makes Qt try the next installed translator.
  return {};
}

}  // namespace tw::desktop
