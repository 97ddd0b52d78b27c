// The status bar with its collection of panels.
#pragma once

#include <string>

#include "Controls.h"

class TStatusBar;

// One panel: a framed text of a fixed width in pixels.
class TStatusPanel : public TCollectionItem {
 public:
  TStatusPanel() = default;
  ~TStatusPanel() override;

  int GetWidth() const { return FWidth; }
  void SetWidth(int AValue);
  const std::string& GetText() const { return FText; }
  void SetText(const std::string& AValue);

  TStatusBar* GetStatusBar() const;
  // The frame that shows the panel and the label inside it.
  GtkWidget* GetFrameHandle() const { return FFrame; }
  GtkWidget* GetLabelHandle() const { return FLabel; }

  void InitItem() override;
  void Assign(TPersistent* ASource) override;

 private:
  GtkWidget* FFrame = nullptr;
  GtkWidget* FLabel = nullptr;
  int FWidth = 50;
  std::string FText;
};

class TStatusPanels : public TOwnedCollection {
 public:
  explicit TStatusPanels(TStatusBar* AStatusBar);

  TStatusBar* GetStatusBar() const { return FStatusBar; }
  TStatusPanel* Add() { return static_cast<TStatusPanel*>(TOwnedCollection::Add()); }
  TStatusPanel* Items(int AIndex) const { return static_cast<TStatusPanel*>(GetItem(AIndex)); }

 private:
  TStatusBar* FStatusBar;
};

// A bar aligned to the bottom of its form that shows its panels side by side.
class TStatusBar : public TControl {
 public:
  TStatusBar();
  ~TStatusBar() override;

  TStatusPanels* GetPanels() const { return FPanels; }

  void InitComponent() override;
  bool ReadCollection(const std::string& AName, const std::vector<TStoredItem>& AItems,
                      TFormReader& AReader) override;

 protected:
  GtkWidget* CreateHandle() override;

 private:
  TStatusPanels* FPanels;
};
