// A Qt generic plug-in that drives the real app's window from inside its process, for tests that
// run the `cadro` binary itself: Qt loads it at start when QT_PLUGIN_PATH holds its folder and
// QT_QPA_GENERIC_PLUGINS names it ("cadrouidriver"). It runs the steps of CADRO_UI_STEPS, one a
// line, each once its widget is shown:
//   tap NAME          a rider's click on the shown widget of that object name (scrolled into view)
//   button TEXT       a click on the shown push button with that text
//   see NAME TEXT     waits until the widget of that object name shows TEXT
// and writes "done STEP" for each to the file CADRO_UI_REPORT. A step still waiting after 20 s is
// written as "stuck STEP: what was shown" and the app is made to exit with status 3.
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGenericPlugin>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

constexpr int StepTimeoutMs = 20000;

class UiDriver final : public QObject {
public:
    UiDriver() {
        steps = qEnvironmentVariable("CADRO_UI_STEPS").split('\n', Qt::SkipEmptyParts);
        report.setFileName(qEnvironmentVariable("CADRO_UI_REPORT"));
        report.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
        // Every frame of the app's loop or so; a step acts once what it needs is on the screen.
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { Tick(); });
        timer.start();
        waited.start();
    }

private:
    static QWidget* Shown(const QString& name) {
        for (QWidget* widget : QApplication::allWidgets()) {
            if (widget->objectName() == name && widget->isVisible() && widget->window()->windowHandle() &&
                widget->window()->windowHandle()->isExposed()) {
                return widget;
            }
        }
        return nullptr;
    }
    static QWidget* ButtonWithText(const QString& text) {
        for (QWidget* widget : QApplication::allWidgets()) {
            auto* button = qobject_cast<QPushButton*>(widget);
            if (button && button->text() == text && button->isVisible()) return button;
        }
        return nullptr;
    }
    static QString TextOf(const QWidget* widget) {
        if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
        return {};
    }
    static void Click(QWidget* widget) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(parent)) scroll->ensureWidgetVisible(widget);
        }
        QWidget* window = widget->window();
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          widget->mapTo(window, widget->rect().center()));
    }

    // The widget a step acts on or reads, once it is shown; `seen` says what was shown instead.
    static QWidget* Target(const QString& step, QString& seen) {
        const QString verb = step.section(' ', 0, 0);
        const QString rest = step.section(' ', 1);
        if (verb == "tap") return Shown(rest);
        if (verb == "button") return ButtonWithText(rest);
        if (verb == "see") {
            QWidget* widget = Shown(rest.section(' ', 0, 0));
            seen = widget ? "\"" + TextOf(widget) + "\"" : "nothing";
            return widget && TextOf(widget) == rest.section(' ', 1) ? widget : nullptr;
        }
        seen = "an unknown step";
        return nullptr;
    }

    void Write(const QString& line) {
        report.write((line + "\n").toUtf8());
        report.flush();
    }

    void Tick() {
        if (next >= steps.size()) {
            timer.stop();
            return;
        }
        const QString step = steps[next];
        QString seen;
        if (QWidget* target = Target(step, seen)) {
            // Written first: the click may end the app.
            Write("done " + step);
            ++next;
            waited.restart();
            if (!step.startsWith("see ")) Click(target);
            return;
        }
        if (waited.elapsed() > StepTimeoutMs) {
            Write("stuck " + step + ": " + (seen.isEmpty() ? "not shown" : seen));
            timer.stop();
            QCoreApplication::exit(3);
        }
    }

    QStringList steps;
    qsizetype next = 0;
    QFile report;
    QTimer timer;
    QElapsedTimer waited;
};

}  // namespace

class UiDriverPlugin final : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "UiDriverPlugin.json")

public:
    QObject* create(const QString& key, const QString&) override {
        return key.compare("cadrouidriver", Qt::CaseInsensitive) == 0 ? new UiDriver : nullptr;
    }
};

#include "UiDriverPlugin.moc"
