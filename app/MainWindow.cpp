#include "app/MainWindow.h"

#include <QEvent>

namespace cadro {

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setWindowTitle("Cadro");
    // A phone held upright: 9:16.
    resize(450, 800);
    setStyleSheet("background: #101418;");
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        const bool now = windowState().testFlag(Qt::WindowMinimized);
        if (now != minimised) {
            minimised = now;
            emit BackgroundChanged(now);
        }
    }
    QWidget::changeEvent(event);
}

}  // namespace cadro
