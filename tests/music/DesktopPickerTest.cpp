// The desktop picker plug-in with its real file dialog on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/picker/DesktopMusicPicker.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "platform/testing/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::picker::DesktopMusicPicker;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

void EnsureApplication() {
    if (QCoreApplication::instance()) return;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "cadro_music_picker_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
}

class MusicDesktopPicker : public ::testing::Test {
protected:
    void SetUp() override { EnsureApplication(); }

    // The picker's answer once its copies are done; the bound only turns a hang into a failure.
    std::optional<std::string> Answer() {
        std::optional<std::string> answer;
        platform::testing::WaitUntil(
            [&] {
                QCoreApplication::processEvents();
                answer = picker.poll();
                return answer.has_value();
            },
            10s, 1ms);
        return answer;
    }

    platform::testing::SteppedHost stepped;  // its log takes the picker's lines
    fs::path source = stepped.GetPaths().DataDir() / "My Music";
    fs::path pickDir = stepped.GetPaths().TempDir() / "picked_music";
    DesktopMusicPicker picker;
};

TEST_F(MusicDesktopPicker, ChosenFilesAreCopiedIntoThePickFolderWithoutBlocking) {
    WriteFile(source / "one.mp3", "ID3 one");
    WriteFile(source / "Two Words.MP3", "ID3 two");
    ASSERT_TRUE(picker.pick(pickDir.string()));
    QFileDialog* dialog = picker.Dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());  // shown, and pick() returned: the frame loop goes on
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_TRUE(dialog->nameFilters().join(" ").contains("*.mp3"));
    EXPECT_FALSE(picker.poll());
    EXPECT_FALSE(picker.pick(pickDir.string()));  // one pick at a time

    dialog->setDirectory(QString::fromStdString(source.string()));
    dialog->selectFile(R"("one.mp3" "Two Words.MP3")");
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as the Open button does
    const auto answer = Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (pickDir / "one.mp3").string() + "\n" + (pickDir / "Two Words.MP3").string());
    EXPECT_EQ(ReadFile(pickDir / "Two Words.MP3"), "ID3 two");
    EXPECT_TRUE(fs::exists(source / "one.mp3"));  // the rider's own file stays
    EXPECT_FALSE(picker.poll());                   // answered once

    // The next pick opens where the last one chose.
    ASSERT_TRUE(picker.pick(pickDir.string()));
    EXPECT_EQ(fs::path(picker.Dialog()->directory().absolutePath().toStdString()), source);
    picker.Dialog()->reject();
}

TEST_F(MusicDesktopPicker, CancellingAnswersAnEmptyText) {
    ASSERT_TRUE(picker.pick(pickDir.string()));
    picker.Dialog()->reject();
    const auto answer = Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "");
    EXPECT_TRUE(picker.pick(pickDir.string()));  // free for the next pick
    picker.Dialog()->reject();
}

TEST_F(MusicDesktopPicker, ClashingNamesAreNumberedAndAFailedCopyIsLeftOutAndLogged) {
    WriteFile(source / "a" / "tune.mp3", "ID3 a");
    WriteFile(source / "b" / "tune.mp3", "ID3 b");
    WriteFile(source / "c" / "tune.mp3", "ID3 c");
    const auto copies = DesktopMusicPicker::CopyInto(
        {source / "a" / "tune.mp3", source / "gone.mp3", source / "b" / "tune.mp3", source / "c" / "tune.mp3"}, pickDir);
    EXPECT_EQ(copies, (std::vector<fs::path>{pickDir / "tune.mp3", pickDir / "tune (2).mp3", pickDir / "tune (3).mp3"}));
    EXPECT_EQ(ReadFile(pickDir / "tune (2).mp3"), "ID3 b");
    EXPECT_FALSE(fs::exists(pickDir / "gone.mp3"));
    const auto warnings = stepped.Log().Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Music picker: copying " + (source / "gone.mp3").string() + ": "));
}

}  // namespace
