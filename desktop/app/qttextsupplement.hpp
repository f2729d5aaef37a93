// Chinese for the texts of Qt's own dialogs that Qt's Chinese translation
// (qtbase_zh_CN of Qt 6.4) lacks: without it the folder chooser's type column
// says "Folder" beside its Chinese headers.
#pragma once

#include <QTranslator>

namespace tw::desktop {

class QtTextSupplement : public QTranslator {
  Q_OBJECT

 public:
  using QTranslator::QTranslator;

  // The Chinese text of one of the missing sources; empty for any other, so
  // the other translators answer.
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;
  bool isEmpty() const override { return false; }
};

}  // namespace tw::desktop
