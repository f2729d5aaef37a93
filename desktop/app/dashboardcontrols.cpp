/*
 * Creates the dashboard's parentless buttons and fields, which the caller must put into a layout
 * or parent that takes ownership, and wires them to the view model. Click handlers use the model
 * as connection context, so they end when either the button or the model is destroyed. Each
 * handler dismisses the standing message before it runs its action; the confirmed variant first
 * waits on a modal dialog and does nothing if it is declined.
 */
#include "desktop/app/dashboardcontrols.hpp"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/app/dashboardcard.hpp"

namespace tw::desktop {

namespace {

// Asks once; true when the user confirms.
bool confirm(QWidget* parent, const QString& title, const QString& text, const QString& confirmText) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  box.setObjectName(QStringLiteral("confirmDialog"));
  QPushButton* yes = box.addButton(confirmText, QMessageBox::DestructiveRole);
  yes->setObjectName(QStringLiteral("confirmButton"));
  DashboardButtonStyle::apply(yes, DashboardButtonKind::destructive);
  QPushButton* no = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  no->setObjectName(QStringLiteral("cancelButton"));
  // Cancel is both the default and the escape button, so Enter on the freshly opened box, Escape
  // and closing the box all return false.
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

}  // namespace

QPushButton* makeButton(const QString& text, DashboardButtonKind kind, const QString& objectName) {
  auto* button = new QPushButton(text);
  button->setObjectName(objectName);
  button->setCursor(Qt::PointingHandCursor);
  button->setAutoDefault(false);
  DashboardButtonStyle::apply(button, kind);
  return button;
}

QPushButton* makeLinkButton(const QString& text, const QString& objectName) {
  auto* button = new QPushButton(text);
  button->setObjectName(objectName);
  button->setProperty("kind", QStringLiteral("link"));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QLineEdit* makeField(const QString& placeholder, const QString& kind, const QString& objectName) {
  auto* field = new QLineEdit;
  field->setObjectName(objectName);
  field->setPlaceholderText(placeholder);
  field->setFrame(false);
  applyFieldKind(field, kind);
  return field;
}

void bindField(QLineEdit* edit, ServiceDashboardViewModel* model, ModelTextGetter get, ModelTextSetter set,
               void (ServiceDashboardViewModel::*changed)()) {
  edit->setText((model->*get)());
  // textEdited fires for user edits but not for setText, so the refresh below cannot loop back
  // into the setter.
  QObject::connect(edit, &QLineEdit::textEdited, model, [model, set](const QString& text) { (model->*set)(text); });
  QObject::connect(model, changed, edit, [edit, model, get] {
    // setText moves the cursor to the end even for equal text, so the echo of the user's own
    // typing is skipped.
    if (edit->text() != (model->*get)()) edit->setText((model->*get)());
  });
}

QVBoxLayout* cardBody(DashboardCard* card, int spacing) {
  auto* layout = new QVBoxLayout(card);
  // The card's margins must be read before they are zeroed; left on both card and layout, the
  // padding would count twice.
  layout->setContentsMargins(card->contentsMargins());
  card->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

void actOnClick(QPushButton* button, ServiceDashboardViewModel* model, std::function<void()> action) {
  QObject::connect(button, &QPushButton::clicked, model, [model, action = std::move(action)] {
    model->dismissMessage();
    action();
  });
}

void actOnConfirmedClick(QPushButton* button, ServiceDashboardViewModel* model, QWidget* parent, const QString& title,
                         const QString& text, const QString& confirmText, std::function<void()> action) {
  // The lambda copies the texts but holds parent as a raw pointer, so parent must outlive the
  // connection.
  QObject::connect(button, &QPushButton::clicked, model, [=] {
    // Over the window, as every dialog of the dashboard.
    if (!confirm(parent->window(), title, text, confirmText)) return;
    model->dismissMessage();
    action();
  });
}

}  // namespace tw::desktop
