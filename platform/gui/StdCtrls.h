// The push button.
#pragma once

#include "Controls.h"

class TButton : public TControl {
 public:
  TNotifyEvent OnClick;

  // Runs OnClick. A press of the real button calls it through the platform's
  // message dispatch; a direct call lets exceptions reach the caller.
  void Click();

  bool ReadProperty(const std::string& AName, const std::string& AValue, TFormReader& AReader) override;

 protected:
  GtkWidget* CreateHandle() override;
  void CaptionChanged() override;
};
