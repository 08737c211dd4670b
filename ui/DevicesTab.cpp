/*
 * Drives the sensor page: a status row, a permission button and a folding section with a list for
 * trainers and one for heart rate. Showing and hiding the page take and release its claim on the
 * sensor manager. Each tick reads the manager's state, updates both lists, and then writes the
 * section titles from what the lists hold.
 */
#include "ui/DevicesTab.h"

#include "sensors/BleSensors.h"

namespace cadro {

using namespace platform::ui;

DevicesTab::DevicesTab(Element root, CadroUI& ui)
    : UiPage(root, ui),
      statusRow(Find<Element>("ble-status-row")),
      status(Find<Label>("ble-status")),
      allow(Find<Button>("ble-allow")),
      trainerFold(Find<FoldoutElement>("trainer-fold")),
      heartFold(Find<FoldoutElement>("heart-fold")),
      trainers(Find<Element>("trainers"), SensorKind::Trainer, Sensors(), Trainer(), ui),
      hearts(Find<Element>("hearts"), SensorKind::HeartRate, Sensors(), Trainer(), ui) {
    allow.OnTap([this] { Sensors().AskPermission(); });
    // A kind already paired needs no choosing: its section starts closed, its title says how it is.
    trainerFold.SetOpen(BleSensors::PairedId(SensorKind::Trainer).empty());
    heartFold.SetOpen(BleSensors::PairedId(SensorKind::HeartRate).empty());
}

// The page's own pointer identifies the request, so Release in OnHide must pass the same one.
void DevicesTab::OnShow() { Sensors().Want(this, true); }

void DevicesTab::OnHide() { Sensors().Release(this); }

void DevicesTab::Tick(float) {
    const BleSensors::Status state = Sensors().State();
    const std::string_view text = SensorListView::StatusText(state);
    SetVisible(statusRow, !text.empty());
    SetText(status, text);
    SetVisible(allow, state == BleSensors::Status::NeedsPermission);

    // The lists first: the titles take the paired names they have just read.
    trainers.Tick();
    hearts.Tick();
    ShowTitle(trainerFold, "Trainer", SensorKind::Trainer, trainers, trainerTitle);
    ShowTitle(heartFold, "Heart rate", SensorKind::HeartRate, hearts, heartTitle);
}

// An open section shows the bare name. A closed one gets ": " and the summary added, unless
// PairedSummary returns false. `shown` is the caller's record of the last title written, so each
// section needs its own.
void DevicesTab::ShowTitle(const FoldoutElement& fold, std::string_view name, SensorKind kind,
                           const SensorListView& list, std::string& shown) {
    title.assign(name);
    if (!fold.IsOpen()) {
        if (SensorListView::PairedSummary(kind, Sensors(), Trainer(), list.PairedName(), summary)) {
            title.append(": ").append(summary);
        }
    }
    if (title == shown) return;
    shown = title;
    fold.SetTitle(title);
}

}  // namespace cadro
