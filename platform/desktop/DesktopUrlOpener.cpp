/*
 * Hands web addresses and folders to Qt's desktop services once they pass a check, and returns
 * Qt's answer.
 */
#include "platform/desktop/DesktopUrlOpener.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace platform::desktop {

bool DesktopUrlOpener::Open(std::string_view url) {
    const QUrl address(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    const QString scheme = address.scheme();
    if (!address.isValid() || address.host().isEmpty() || (scheme != u"https" && scheme != u"http")) return false;
    return QDesktopServices::openUrl(address);
}

bool DesktopUrlOpener::ShowFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

}  // namespace platform::desktop
