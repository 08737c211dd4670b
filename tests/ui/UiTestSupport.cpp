/*
 * Sets up the one Qt application that the UI tests share, and fills in only those environment
 * variables that are not set yet.
 */
#include "UiTestSupport.h"

#include <QLocale>
#include <filesystem>

namespace cadro::testing {

void EnsureApplication() {
    if (QCoreApplication::instance()) return;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("CADRO_RESOURCES_DIR")) {
        const char* source = std::getenv("CADRO_SOURCE_DIR");
        const std::filesystem::path root = source ? source : CADRO_TEST_SOURCE_DIR;
        setenv("CADRO_RESOURCES_DIR", (root / "resources").c_str(), 1);
    }
    // Static because QApplication keeps using argc and argv after this function returns.
    static int argc = 1;
    static char name[] = "cadro_ui_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
}

}  // namespace cadro::testing
