// Qt view of the key entry window: a modal dialog mirroring TKeyform.
#pragma once

#include <QDialog>
#include <QLineEdit>

#include "app/keyform.h"
#include "platform/controls.h"

namespace talvik {

class TKeyformView : public QDialog {
  Q_OBJECT
 public:
  explicit TKeyformView(TKeyform& form, QWidget* parent = nullptr);
  ~TKeyformView() override;
  void reject() override;  // Escape and the window's close button

 private:
  void Sync();
  TKeyform& form_;
  QLineEdit* edit_;
  TListenerSet listeners_;
};

}  // namespace talvik
