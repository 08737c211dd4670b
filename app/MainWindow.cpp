#include "app/MainWindow.h"

#include <QEvent>
#include <QPalette>
#include <QResizeEvent>

namespace cadro {

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setWindowTitle("Cadro");
    // A phone held upright: 9:16.
    resize(450, 800);
    // The backdrop of everything; a style sheet here would paint every widget of the UI too.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(0x10, 0x14, 0x18));
    setPalette(palette);
    setAutoFillBackground(true);
}

void MainWindow::SetVideoLayer(QWidget* layer) {
    videoLayer = layer;
    layer->setParent(this);
    layer->setGeometry(rect());
    layer->lower();
    layer->show();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    if (videoLayer) videoLayer->setGeometry(rect());
    QWidget::resizeEvent(event);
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
