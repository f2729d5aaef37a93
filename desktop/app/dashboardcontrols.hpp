// The controls the dashboard's cards are made of, and how a control runs
// its action: buttons, link buttons and fields in the dashboard's style, a
// field bound to a text of the view model, and the confirmation asked
// before an action that cannot be undone.
#pragma once

#include <QString>

#include <functional>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tw::desktop {

class DashboardCard;

// objectName is how tests and accessibility tools find the control; the
// text is what the user reads.
QPushButton* makeButton(const QString& text, DashboardButtonKind kind, const QString& objectName);
// A button drawn as a link (the window's style sheet gives kind "link" its look).
QPushButton* makeLinkButton(const QString& text, const QString& objectName);
QLineEdit* makeField(const QString& placeholder, const QString& kind, const QString& objectName);

// A QLineEdit bound to a text field of the view model, both ways.
using ModelTextGetter = const QString& (ServiceDashboardViewModel::*)() const;
using ModelTextSetter = void (ServiceDashboardViewModel::*)(const QString&);
void bindField(QLineEdit* edit, ServiceDashboardViewModel* model, ModelTextGetter get, ModelTextSetter set,
               void (ServiceDashboardViewModel::*changed)());

// The layout of a card's content, inside the card's padding.
QVBoxLayout* cardBody(DashboardCard* card, int spacing);

// A press of button runs action on model, after a standing message gives
// way to it.
void actOnClick(QPushButton* button, ServiceDashboardViewModel* model, std::function<void()> action);
// The same, after asking once in a small dialog over parent.
void actOnConfirmedClick(QPushButton* button, ServiceDashboardViewModel* model, QWidget* parent, const QString& title,
                         const QString& text, const QString& confirmText, std::function<void()> action);

}  // namespace tw::desktop
