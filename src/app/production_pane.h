// The production pane: the panel's job on every checked port at once, board after board, with a
// tile per port, the run's totals and the latest records of the record store.
//
// Offers: CProductionPane (the settings production adds to the panel's job, Start and Stop, the
// tiles, totals and records; RefreshPorts when devices come or go).
// Called by: the main frame (the third dock pane), the tests.
// Threads: the UI thread. The run's workers never touch a widget: their events go into one
// locked queue that the UI thread drains at most ten times a second; the last records are read
// on a store thread of the pane's own, over a connection of its own, and taken the same way.
#pragma once

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/ui_layer.h"
#include "production/production.h"

class CDlgProgramView;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSettings;
class QTableWidget;
class QTimer;

class CProductionPane : public QWidget {
    Q_OBJECT
public:
    CProductionPane(CDlgProgramView* panel, ui::WindowOwner& owner, QWidget* parent = nullptr);
    ~CProductionPane() override;

    // The pane's settings (the checked ports, the store, station, serial, per-board and skip
    // settings) in the profile's Production section; the panel's own settings are not among them.
    void LoadSettings(QSettings& profile);
    void SaveSettings(QSettings& profile) const;

    // The ports as the panel's port list names them, each to be checked; checks are kept by name.
    void RefreshPorts();
    // Starts the run on every checked port; false (after a box) when its settings are refused.
    // The store is opened off the UI thread: one that cannot be opened is told by a box then,
    // and the run ends (runEnded) before a board is touched.
    bool Start();
    // The first: the run ends after the boards under way; the second: they stop between blocks.
    void Stop();
    // Room for the settings and two tiles side by side when the pane is first shown; it asks
    // for no more than its scroll area's minimum after that.
    QSize sizeHint() const override { return {480, 640}; }
    bool Running() const { return run_ != nullptr || opening_ != nullptr; }

    // What a tile shows.
    struct Tile {
        QString port;
        QString state;   // the large line
        QString detail;  // the unique ID, or what to do next
        enum Colour { Neutral, Green, Red } colour = Neutral;
    };
    std::vector<Tile> Tiles() const { return tiles_; }
    struct Totals {
        int passed = 0, failed = 0, skipped = 0;
    };
    Totals RunTotals() const { return totals_; }
    int Draws() const { return draws_; }  // how often the tiles were drawn

    // The controls, for the tests and for accessibility.
    QScrollArea* PortList() const { return ports_; }
    // A check box per listed port, in the list's order.
    std::vector<QCheckBox*> PortBoxes() const { return portBoxes_; }
    QLineEdit* StoreField() const { return store_; }
    QLineEdit* StationField() const { return station_; }
    QCheckBox* SerialBox() const { return serial_; }
    QLineEdit* SerialAddressField() const { return serialAddress_; }
    QLineEdit* SerialPoolField() const { return serialPool_; }
    QLineEdit* SerialFormatField() const { return serialFormat_; }
    QLineEdit* SerialStartField() const { return serialStart_; }
    QLineEdit* PerBoardField() const { return perBoard_; }
    QCheckBox* SkipKnownBox() const { return skipKnown_; }
    QLabel* FileLabel() const { return file_; }
    QLineEdit* LotField() const { return lot_; }
    QPushButton* StartButton() const { return start_; }
    QPushButton* StopButton() const { return stop_; }
    QWidget* TileWidget(int index) const;
    QLabel* TotalsLabel() const { return totalsLabel_; }
    QTableWidget* RecordTable() const { return records_; }

signals:
    void runEnded();
    void recordsShown();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Events;
    class Opening;
    class RecordReader;
    struct RecordRow;
    struct PortState {
        int percent = -1;
        device::Phase phase = device::Phase::Connect;
        QString result;  // the last board's detail and time, until the next board begins
    };
    static void Waiting(Tile& tile, const PortState& port, const char* state, const QString& why);

    static QString PortKey(const PortInfo& port);
    void Drain();
    void Apply(const production::WorkerEvent& event);
    void DrawTiles();
    void DrawTotals();
    void Launch();
    void EndRun();
    void RequestRecords();
    void TakeRecords();
    void ShowRecords(const std::vector<RecordRow>& rows);
    void Box(const char* text, const std::string& detail = {});
    void Box(const QString& text, const std::string& detail = {});
    void ShowFile();
    void PlaceTiles();
    // The last records of the store the fields name, read off the UI thread.
    void ReadRecords();
    void SetEditable(bool editable);
    // The pane's name for a field of the production request, as its label says it.
    std::string FieldName(production::RequestField field) const;

    CDlgProgramView* panel_;
    ui::WindowOwner& owner_;
    QLabel* file_;
    QScrollArea* ports_;
    std::vector<QCheckBox*> portBoxes_;
    QSet<QString> checked_;  // the checked ports by PortKey, also those that are away
    QLineEdit* store_;
    std::string storeTyped_, storeShown_;  // a URL with its password, and as the field shows it
    std::string storeUrl_;  // the run's store as typed, password and all
    QLineEdit* station_;
    QCheckBox* serial_;
    QLineEdit* serialAddress_;
    QLineEdit* serialPool_;
    QLineEdit* serialFormat_;
    QLineEdit* serialStart_;
    QLineEdit* perBoard_;
    QCheckBox* skipKnown_;
    QLineEdit* lot_;
    QPushButton* start_;
    QPushButton* stop_;
    QWidget* tileArea_;
    std::vector<QWidget*> tileWidgets_;
    int tileColumns_ = 0;  // as the tiles stand in their grid now
    std::vector<PortInfo> listed_;  // the ports of the list, in its order, as discovery gave them
    QLabel* totalsLabel_;
    QTableWidget* records_;
    QTimer* drawTimer_;
    QTimer* recordsTimer_;  // takes the reader's rows while a read is pending

    // The run.
    production::Job job_;
    std::unique_ptr<Events> events_;
    std::unique_ptr<production::StoreRecords> store_records_;
    std::unique_ptr<production::LiveState> live_;  // the station's row for the line's page
    std::unique_ptr<production::Run> run_;
    std::vector<std::unique_ptr<production::Worker>> workers_;
    std::unique_ptr<RecordReader> reader_;
    std::unique_ptr<Opening> opening_;
    std::vector<std::pair<QString, PortInfo>> chosen_;  // the run's ports: name, as listed
    std::size_t finished_ = 0;
    int stopClicks_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::vector<Tile> tiles_;
    std::vector<PortState> states_;
    Totals totals_;
    int draws_ = 0;
    QString problem_;
};
