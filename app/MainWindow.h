#pragma once

#include <QWidget>

namespace cadro {

// The one window: the phone's screen. The video layer fills it; the UI panel lies over it.
class MainWindow final : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // The layer the trail video is drawn in: behind everything, filling the window. The window
    // takes ownership.
    void SetVideoLayer(QWidget* layer);

signals:
    // The window was minimised (true) or shown again (false): the app's background state.
    void BackgroundChanged(bool background);

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* videoLayer = nullptr;
    bool minimised = false;
};

}  // namespace cadro
