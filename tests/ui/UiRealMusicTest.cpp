// My Music in the real app against the reference server's process: the demo rider logs in on the
// start screen and moves tracks through the rows' action lists, and the server, asked on its own,
// tells what it holds.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "UiRealParts.h"
#include "UiTestSupport.h"
#include "account/CadroAccount.h"
#include "music/MyMusic.h"
#include "ui/AudioTab.h"
#include "ui/MainScreen.h"
#include "ui/StartScreen.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::ui;
using cadro::MyMusic;
using cadro::testing::DemoServer;
using cadro::testing::AudioTabIndex;
using cadro::testing::RealApp;
using cadro::testing::Tap;
using State = MyMusic::State;


// Reads in binary mode, so the comparisons below are byte for byte. A file that can't be opened
// gives an empty string, not an error.
std::string Bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The server as another device of the same rider sees it: its own login and requests.
class ServerView {
public:
    // Logs in while it is being made and throws if that fails, so a view that exists has a token
    // in `headers` for its later requests.
    ServerView(DemoServer& server) : client("localhost", server.Port()) {
        // The server's own certificate file is given as the CA, so that the verification turned on
        // next can accept it for "localhost".
        client.set_ca_cert_path(server.Certificate().c_str());
        client.enable_server_certificate_verification(true);
        // File() puts an already escaped name into the query, so the client has to send the path
        // as it is given.
        client.set_url_encode(false);
        client.set_connection_timeout(20s);
        client.set_read_timeout(20s);
        const auto [email, password] = server.DemoLogin();
        const auto answer = client.Post("/api/auth/login.php",
                                        nlohmann::json{{"email", email}, {"password", password}}.dump(),
                                        "application/json");
        // A request that got no answer has no status to read, so that is tested first.
        if (!answer || answer->status != 200) throw std::runtime_error("the demo login failed");
        headers = {{"Authorization", "Bearer " + nlohmann::json::parse(answer->body).at("token").get<std::string>()}};
    }
    // The listed tracks with their sizes.
    std::map<std::string, std::int64_t> Tracks() {
        // Throws when the request fails instead of returning an empty map, so a check that a track
        // is gone can't pass just because the server didn't answer.
        const auto answer = client.Get("/api/music/list.php", headers);
        if (!answer || answer->status != 200) throw std::runtime_error("the music list failed");
        std::map<std::string, std::int64_t> tracks;
        const nlohmann::json list = nlohmann::json::parse(answer->body);
        for (const auto& track : list.at("tracks")) {
            tracks[track.at("name").get<std::string>()] = track.at("size").get<std::int64_t>();
        }
        return tracks;
    }
    // Any failure gives nullopt, a refused connection as well as a missing file. A test that
    // expects no file should therefore also ask Tracks(), which throws when the server can't be
    // reached.
    std::optional<std::string> File(const std::string& name) {
        const auto answer = client.Get("/api/music/file.php?name=" + MyMusic::EscapeUriData(name), headers);
        if (!answer || answer->status != 200) return std::nullopt;
        return answer->body;
    }

private:
    httplib::SSLClient client;
    httplib::Headers headers;
};

class UiRealMusic : public ::testing::Test {
protected:
    UiRealMusic() {
        cadro::testing::EnsureApplication();
        // The server comes first, since the app is built with its certificate and port. The
        // default options leave `commPort` at 0, which sends talk to a refusing port.
        server.emplace();
        rider.emplace(server->Certificate(), server->Port(), RealApp::Options{});
    }

    std::string Why() { return "\napp log:\n" + rider->Tail() + "server log:\n" + server->Log(); }
    cadro::AudioTab& Tab() { return static_cast<cadro::AudioTab&>(rider->Ui().Main().Tab(AudioTabIndex)); }
    MyMusic& Music() { return *rider->App().Music(); }
    // Looks up by file name, with the ".mp3" that the rows' titles leave out. Null when no track
    // has the name, so the waits below test the pointer before its state.
    MyMusic::TrackPtr Track(const std::string& name) {
        for (const auto& track : Music().Tracks()) {
            if (track->Name == name) return track;
        }
        return nullptr;
    }
    // The rows as the rider reads them: the title and the state's code.
    std::map<std::string, std::string> Rows() {
        cadro::testing::DeleteRemoved();
        std::map<std::string, std::string> rows;
        for (const Element& row : Tab().Find<Element>("music-list").Children()) {
            // Hidden rows are left out, because the result stands for what the rider can read.
            if (!row.HasClass("list-row") || row.IsHidden()) continue;
            std::string name;
            std::string code;
            for (QLabel* label : row.Widget()->findChildren<QLabel*>()) {
                // The labels are told apart by their style class, not by their order. The code
                // reads "S-" for a track on the server only, "-C" for one on the phone only and
                // "SC" for one on both.
                if (Label(label).HasClass("list-name")) name = Label(label).Text();
                if (Label(label).HasClass("list-code")) code = Label(label).Text();
            }
            // Two rows with the same title would merge into one entry here, the later one winning.
            rows[name] = code;
        }
        return rows;
    }
    // For failure messages, with entries such as "Phone Tone" -C; in the order of the titles.
    std::string Shown() {
        std::string all;
        for (const auto& [name, code] : Rows()) all += "\"" + name + "\" " + code + "; ";
        return all;
    }
    // A tap as the rider gives it: laid out and scrolled into view first.
    void TapShown(const Element& element) {
        // Pending layout requests are delivered now, so that the scrolling below works with the
        // element's up-to-date position.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        Tab().Find<ScrollView>("scroll").Widget()->ensureWidgetVisible(element.Widget());
        Tap(element);
        // One frame lets the app act on the tap before the caller looks at the result.
        rider->stepped.Step(RealApp::FrameSeconds);
    }
    // Taps the row of `title`, then `action` in the list it opens.
    void Choose(const std::string& title, const std::string& action) {
        cadro::testing::DeleteRemoved();
        // Filled inside the loop and tapped only after it, so the tap can't change the list while
        // it is being walked.
        std::optional<Button> tapped;
        for (const Element& row : Tab().Find<Element>("music-list").Children()) {
            if (!row.HasClass("list-row")) continue;
            for (QLabel* label : row.Widget()->findChildren<QLabel*>()) {
                if (Label(label).HasClass("list-name") && Label(label).Text() == title) tapped.emplace(row.Widget());
            }
        }
        if (!tapped) throw std::runtime_error("no row " + title + ": " + Shown());
        TapShown(*tapped);
        // TapShown() has already run a frame, so the action list must be open by now; there is no
        // further wait for it.
        if (!rider->Ui().Dialog()) throw std::runtime_error("no action list for " + title);
        std::vector<std::string> offered;
        for (QPushButton* pushed : rider->Ui().Dialog().Widget()->findChildren<QPushButton*>()) {
            const Button button(pushed);
            // The whole text must match. The buttons passed over are kept for the message thrown
            // when none fits.
            if (button.Text() == action) {
                Tap(button);
                rider->stepped.Step(RealApp::FrameSeconds);
                // Returns right after the tap, so the buttons collected from the dialog are not
                // touched again once the frame has run.
                return;
            }
            offered.push_back(button.Text());
        }
        std::string texts;
        for (const auto& text : offered) texts += "\"" + text + "\" ";
        throw std::runtime_error("no " + action + " for " + title + " among " + texts);
    }

    // Declared before `rider` and so destroyed after it: the server is still running while the app
    // shuts down.
    std::optional<DemoServer> server;
    std::optional<RealApp> rider;
};

// A phone track goes up by its "Upload", a server track comes down by its "Download" the same to
// the byte, and "Delete from server" takes the uploaded one off the server and leaves it on the
// phone.
TEST_F(UiRealMusic, TheDemoRiderUploadsDownloadsAndDeletesThroughTheActionLists) {
    // Ui() dereferences the same pointer without a check, so a missing UI has to end the test
    // here.
    ASSERT_NE(rider->UiOrNull(), nullptr);
    ASSERT_TRUE(rider->web.SetupError().empty()) << rider->web.SetupError();
    const fs::path fixture = fs::path(CADRO_AUDIO_FIXTURES) / "tone_1s.mp3";
    const std::string phoneBytes = Bytes(fixture);
    // Bytes() gives an empty string for a missing fixture, and two empty strings would compare
    // equal further down.
    ASSERT_GT(phoneBytes.size(), 1000u) << fixture;
    const std::string phoneName = "Phone Tone.mp3";
    fs::create_directories(MyMusic::MusicDir());
    fs::copy_file(fixture, MyMusic::MusicDir() / phoneName);
    ServerView view(*server);
    // Taken before the app does anything with the server, so that the changes seen later come from
    // the steps below.
    const std::map<std::string, std::int64_t> before = view.Tracks();
    ASSERT_EQ(before.size(), 2u) << "the demo account's two tracks";
    ASSERT_FALSE(before.contains(phoneName));

    {
        SCOPED_TRACE("step: log in on the start screen as the demo rider");
        const auto [email, password] = server->DemoLogin();
        cadro::StartScreen& start = rider->Ui().Start();
        auto* emailField = static_cast<QLineEdit*>(start.Find<TextField>("email").Widget());
        auto* passwordField = static_cast<QLineEdit*>(start.Find<TextField>("password").Widget());
        // keyClicks adds to the text already in a field, so the email field is emptied before
        // typing.
        emailField->clear();
        QTest::keyClicks(emailField, QString::fromStdString(email));
        QTest::keyClicks(passwordField, QString::fromStdString(password));
        Tap(start.Find<Button>("login"));
        // Waits for both the login and the page change, since the next step taps a tab on the main
        // screen.
        ASSERT_TRUE(rider->Until([&] {
            return rider->App().Account()->IsLoggedIn() &&
                   rider->Ui().Current() == static_cast<cadro::UiPage*>(&rider->Ui().Main());
        }, 10s)) << Why();
    }
    {
        SCOPED_TRACE("step: the audio tab lists the phone's track and the server's");
        Tap(rider->Ui().Main().Find<Button>("tab-audio"));
        rider->stepped.Step(RealApp::FrameSeconds);
        const std::map<std::string, std::string> listed{
            {"Demo Tone A", "S-"}, {"Demo Tone E", "S-"}, {"Phone Tone", "-C"}};
        // Compares the whole map, so an extra row fails as much as a missing one, and only once
        // the list has finished loading.
        ASSERT_TRUE(rider->Until([&] { return !Music().Loading() && Rows() == listed; }, 10s)) << Shown() << Why();
    }
    {
        SCOPED_TRACE("step: \"Upload\" puts the phone's track on the server");
        Choose("Phone Tone", "Upload");
        ASSERT_TRUE(rider->Until([&] { return Track(phoneName) && Track(phoneName)->State == State::Both; }, 10s))
            << Shown() << Why();
        // The row is waited for separately from the track's state. A missing row reads as an empty
        // code here and the wait simply goes on.
        ASSERT_TRUE(rider->Until([&] { return Rows()["Phone Tone"] == "SC"; })) << Shown();
        const auto tracks = view.Tracks();
        ASSERT_TRUE(tracks.contains(phoneName)) << server->Log();
        EXPECT_EQ(tracks.at(phoneName), static_cast<std::int64_t>(phoneBytes.size()));
        EXPECT_EQ(view.File(phoneName), phoneBytes) << "the server keeps the phone's bytes";
    }
    {
        SCOPED_TRACE("step: \"Download\" brings a server track to the phone byte for byte");
        const std::string name = "Demo Tone A.mp3";
        // Fetched through the separate login before the app downloads, as the reference for the
        // comparison below.
        const std::optional<std::string> serverBytes = view.File(name);
        ASSERT_TRUE(serverBytes && serverBytes->size() > 1000);
        Choose("Demo Tone A", "Download");
        ASSERT_TRUE(rider->Until([&] { return Track(name) && Track(name)->State == State::Both; }, 10s))
            << Shown() << Why();
        EXPECT_EQ(Rows()["Demo Tone A"], "SC");
        ASSERT_TRUE(fs::exists(MyMusic::MusicDir() / name));
        // Compared inside EXPECT_TRUE, so a failure prints the short message and not both files'
        // bytes.
        EXPECT_TRUE(Bytes(MyMusic::MusicDir() / name) == *serverBytes) << "a download differs from the server's file";
        // A finished download must leave no partial file beside the track.
        for (const auto& entry : fs::directory_iterator(MyMusic::MusicDir())) {
            EXPECT_FALSE(entry.path().filename().string().ends_with(".downloading")) << entry.path();
        }
    }
    {
        SCOPED_TRACE("step: \"Delete from server\" takes the uploaded track off the server only");
        Choose("Phone Tone", "Delete from server");
        ASSERT_TRUE(rider->Until([&] {
            const auto track = Track(phoneName);
            // The phone-only state alone isn't enough: the deletion must also have ended. Both are
            // read from one pointer, so they describe the same track.
            return track && track->State == State::PhoneOnly && !track->Deleting;
        }, 10s)) << Shown() << Why();
        EXPECT_EQ(Rows()["Phone Tone"], "-C");
        EXPECT_FALSE(view.Tracks().contains(phoneName)) << server->Log();
        EXPECT_FALSE(view.File(phoneName));
        EXPECT_EQ(Bytes(MyMusic::MusicDir() / phoneName), phoneBytes) << "the phone keeps its copy";
        const auto left = view.Tracks();
        // The two tracks from the start must remain, which shows that the deletion took the
        // uploaded one and nothing else.
        EXPECT_EQ(left.size(), 2u);
        EXPECT_TRUE(left.contains("Demo Tone A.mp3") && left.contains("Demo Tone E.mp3"));
    }
}

}  // namespace
