#pragma once

#include <QString>
#include <QWidget>

class QPushButton;

namespace platform::ui {

// A header that opens and closes a content area below it. The header (class "foldout-header")
// shows the title with a chevron, shortened with "..." when it is longer than the header; the content (class "foldout-content") holds the children; the
// foldout carries "foldout--open" while open.
//
// Made in code, it is complete at once. A layout document puts its children on the foldout's own
// layout; the document loader then moves them into the content area (AdoptDocumentLayout).
class Foldout final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString title READ Title WRITE SetTitle)
    Q_PROPERTY(bool open READ IsOpen WRITE SetOpen NOTIFY Toggled)
public:
    explicit Foldout(QWidget* parent = nullptr);
    // A foldout as the document loader makes it: without a layout of its own until adopted.
    static Foldout* ForDocument(QWidget* parent);

    QString Title() const { return title; }
    void SetTitle(const QString& title);
    bool IsOpen() const { return open; }
    void SetOpen(bool open);
    QWidget* Content() const { return content; }
    QPushButton* Header() const { return header; }

    // Moves what the document laid out on the foldout into the content area, in order, with the
    // document layout's margins, spacing and stretch; then lays out header and content.
    void AdoptDocumentLayout();

signals:
    void Toggled(bool open);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Deferred {};
    Foldout(QWidget* parent, Deferred);
    void InstallOwnLayout();
    void ShowState();
    // The header's text, its title shortened with "..." to the header's width.
    void ShowTitle();

    QPushButton* header;
    QWidget* content;
    QString title;
    bool open = false;
};

}  // namespace platform::ui
