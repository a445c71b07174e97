// The result view: the main frame's central view, four text pages on a tab control ("Write",
// "Read", "Option Write", "Option Read") and the progress bar of the block transfers.
// Called by: the program panel (pages, progress), the main frame. UI thread only.
#pragma once

#include <array>

#include <QFont>
#include <QString>

#include "app/ui_layer.h"

class QPlainTextEdit;
class QProgressBar;

class CKELBRIView : public ui::FormView {
    Q_OBJECT
public:
    explicit CKELBRIView(QWidget* parent = nullptr);

    void DoDataExchange(ui::DataExchange& dx) override;
    void OnInitialUpdate() override;
    // Makes the page of the selected tab the only visible one; nothing without a selection.
    void ShowSelectedPage();

    // Page by tab index (0 Write, 1 Read, 2 Option Write, 3 Option Read); null before set-up.
    QPlainTextEdit* Page(int tab) const { return pages_[static_cast<std::size_t>(tab)]; }
    // Replaces a page's whole text (CR LF line ends), then shows the selected page.
    void WritePage(int tab, const QString& text);
    void SetProgressPos(int position);
    // The pages' font, also the log's: monospaced, CJK characters two columns wide.
    static QFont PageFont();
    QProgressBar* ProgressBar() const { return progress_; }
    ui::TabControl* TabControl() const { return tabs_; }

    static constexpr int kTemplateId = 101;
    static constexpr int kProgressId = 1076;
    static constexpr int kTabId = 1077;
    // The pages' ids do not follow the tab order.
    static constexpr std::array<int, 4> kPageIds = {1080, 1079, 1082, 1081};

protected:
    void OnSize() override;

private:
    std::array<QPlainTextEdit*, 4> pages_{};
    QProgressBar* progress_ = nullptr;
    ui::TabControl* tabs_ = nullptr;
    bool setUp_ = false;
};
