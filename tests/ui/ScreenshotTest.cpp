// scripts/screenshots.sh runs the real app against the bundled server and saves every screen, tab
// and dialog kind, portrait and landscape, and a ride; each picture has real content: not missing,
// not the wrong size, not one flat colour.

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

namespace {

TEST(UiScreenshots, TheAppSavesEveryScreenTabAndDialogInBothOrientations) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    QProcess script;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("CADRO_BUILD_DIR", CADRO_BUILD_DIR);
    // Made once per build folder, small: the demo trails take a few seconds.
    env.insert("CADRO_SHOT_SERVER_DATA", CADRO_SHOT_SERVER_DATA);
    env.insert("CADRO_SHOT_SMALL", "1");
    script.setProcessEnvironment(env);
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(CADRO_SCREENSHOTS_SCRIPT, {out.path()});
    ASSERT_TRUE(script.waitForFinished(60000));
    const std::string output = script.readAll().toStdString();
    ASSERT_EQ(script.exitCode(), 0) << output;

    QStringList names;
    for (const QString size : {"450x800", "800x450"}) {
        for (const QString scene : {"start", "main-home", "main-devices", "main-devices-closed", "main-plus",
                                    "main-audio", "main-me", "dialog-message", "dialog-confirm", "dialog-actions"}) {
            names << scene + "-" + size + ".png";
        }
    }
    // Rides are always landscape.
    names << "ride-800x450.png" << "ride-single-800x450.png" << "ride-multi-800x450.png";
    // The demo login went through: no picture of a failed one.
    EXPECT_TRUE(QDir(out.path()).entryList({"start-login-failed*"}).isEmpty()) << output;
    for (const auto& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QImage image(out.path() + "/" + name);
        ASSERT_FALSE(image.isNull()) << output;
        const QStringList wh = name.section('-', -1).chopped(4).split('x');
        EXPECT_EQ(image.size(), QSize(wh[0].toInt(), wh[1].toInt()));
        // A blank or failed picture is one or two flat colours; a screen has text and pieces.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 64);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
