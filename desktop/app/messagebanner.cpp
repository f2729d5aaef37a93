/*
 * Joins the view model's error and its secure-store notice into one text and hides itself when
 * there is nothing to say. The constructor connects the dismiss button but listens to no model
 * signal, so refresh() must be called at first and after either message changes.
 */
#include "desktop/app/messagebanner.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "desktop/app/dashboardcontrols.hpp"
#include "desktop/app/dashboardwidgets.hpp"

namespace tw::desktop {

MessageBanner::MessageBanner(ServiceDashboardViewModel* model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("errorBanner"));
  // A QWidget subclass does not paint its style sheet background unless this attribute is set.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(
      QStringLiteral("QWidget#errorBanner { background-color: %1; border-radius: 12px; }").arg(cssColor(palette::kRedPale)));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  text_ = textLabel(QString(), dashboardFont(13, QFont::Medium), palette::kRed);
  text_->setObjectName(QStringLiteral("bannerText"));
  text_->setWordWrap(true);
  // Addresses and paths in a message can be selected and copied.
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(text_, 1);
  dismissButton_ = makeLinkButton(QStringLiteral("知道了"), QStringLiteral("dismissButton"));
  dismissButton_->setStyleSheet(QStringLiteral("QPushButton { padding: 0px 2px; color: %1; }").arg(cssColor(palette::kRed)));
  layout->addWidget(dismissButton_, 0, Qt::AlignTop);
  connect(dismissButton_, &QPushButton::clicked, model_, [model] { model->dismissMessage(); });
}

void MessageBanner::refresh() {
  QStringList messages;
  // Absent and empty texts are skipped, so joining leaves no blank line: error A and notice B give
  // two lines, notice B alone gives one.
  if (const auto& error = model_->lastError(); error && !error->isEmpty()) messages << *error;
  if (const auto& notice = model_->secureStoreNotice(); notice && !notice->isEmpty()) messages << *notice;
  text_->setText(messages.join(u'\n'));
  setVisible(!messages.isEmpty());
  // The button goes with the error; a notice alone cannot be dismissed.
  dismissButton_->setVisible(model_->lastError().has_value());
}

}  // namespace tw::desktop
