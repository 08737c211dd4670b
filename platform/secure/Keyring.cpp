#include "platform/secure/Keyring.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::secure {

namespace {

// One thread with an event loop for the life of the process, never joined: QtKeychain runs its
// jobs one after another on an executor that stays in the thread of the first job, so every job
// must start on the same living thread. A job that never ends only ever holds this thread.
QObject& KeyringThreadAnchor() {
    static QObject* anchor = [] {
        auto* thread = new QThread;
        thread->setObjectName("cadro-keyring");
        auto* object = new QObject;
        object->moveToThread(thread);  // before the thread runs: nothing of it is shared yet
        thread->start();
        return object;
    }();
    return *anchor;
}

}  // namespace

// Written once by the keyring thread, read by the waiting caller; under `lock`.
struct Keyring::Answer {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString text;
    QString message;
};

namespace {

using Answer = Keyring::Answer;

// Whether a session bus is there, looked for where the D-Bus library looks. Without one no
// keyring answers in this session (a login over ssh, a bare container), and none is started.
bool HasSessionBus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Waits up to `timeoutSeconds` for `answer`; false (with `why`) when it has not come.
bool Wait(Answer& answer, double timeoutSeconds, std::string& why) {
    std::unique_lock wait(answer.lock);
    const auto limit = std::chrono::duration<double>(timeoutSeconds);
    if (!answer.done.wait_for(wait, limit, [&] { return answer.finished; })) {
        why = "the keyring did not answer within " + std::to_string(static_cast<int>(timeoutSeconds * 1000)) + " ms";
        return false;
    }
    return true;
}

// Runs the job that `make` builds on the keyring thread and waits up to `timeoutSeconds`.
// False (with `why`) when it timed out; then `answer` comes later.
bool RunJob(std::function<QKeychain::Job*()> make, double timeoutSeconds, std::shared_ptr<Answer>& answer,
            std::string& why) {
    answer = std::make_shared<Answer>();
    QMetaObject::invokeMethod(
        &KeyringThreadAnchor(),
        [make = std::move(make), answer] {
            QKeychain::Job* job = make();
            job->setAutoDelete(true);
            QObject::connect(job, &QKeychain::Job::finished, job, [answer](QKeychain::Job* finished) {
                std::lock_guard guard(answer->lock);
                answer->error = finished->error();
                answer->message = finished->errorString();
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) answer->text = read->textData();
                answer->finished = true;
                answer->done.notify_all();
            });
            job->start();
        },
        Qt::QueuedConnection);
    return Wait(*answer, timeoutSeconds, why);
}

// Missing (with `why`) when there is no keyring to ask at all.
std::optional<KeyKeeper::Found> NoKeyring(std::string& why) {
    if (!QCoreApplication::instance()) {
        why = "no Qt application for the keyring";
    } else if (!HasSessionBus()) {
        why = "no session bus for the keyring";
    } else {
        return std::nullopt;
    }
    return KeyKeeper::Found::Missing;
}

// A job's error as an answer: only a missing back end means there is no keyring; any other
// failure (refused, locked, a bus error) is a keyring that may still hold the key.
KeyKeeper::Found Failed(const Answer& answer, const char* what, std::string& why) {
    why = std::string(what) + answer.message.toStdString();
    const bool missing = answer.error == QKeychain::NoBackendAvailable || answer.error == QKeychain::NotImplemented;
    return missing ? KeyKeeper::Found::Missing : KeyKeeper::Found::Unavailable;
}

// Runs a job of type JobType for the service's key, `configure` setting it up further.
template <typename JobType>
bool Ask(const std::string& service, const std::string& key, double timeoutSeconds, std::shared_ptr<Answer>& answer,
         std::string& why, std::function<void(JobType&)> configure = {}) {
    auto make = [serviceName = QString::fromStdString(service), keyName = QString::fromStdString(key),
                 configure = std::move(configure)]() -> QKeychain::Job* {
        auto* job = new JobType(serviceName);
        job->setKey(keyName);
        job->setInsecureFallback(false);  // never a plain-text settings file instead of the keyring
        if (configure) configure(*job);
        return job;
    };
    return RunJob(make, timeoutSeconds, answer, why);
}

}  // namespace

Keyring::Keyring(std::string service, std::string key, double timeoutSeconds)
    : service(std::move(service)), key(std::move(key)), timeoutSeconds(timeoutSeconds) {}

KeyKeeper::Found Keyring::Read(std::string& text, std::string& why) {
    if (auto none = NoKeyring(why)) return *none;
    std::shared_ptr<Answer> answer = std::move(lateRead);
    // A late answer is waited for, not asked again: a second job would only queue behind it,
    // behind a password prompt perhaps.
    const bool answered = answer ? Wait(*answer, timeoutSeconds, why)
                                 : Ask<QKeychain::ReadPasswordJob>(service, key, timeoutSeconds, answer, why);
    if (!answered) {
        lateRead = std::move(answer);
        return Found::Unavailable;
    }
    std::lock_guard guard(answer->lock);
    if (answer->error == QKeychain::EntryNotFound) return Found::No;
    if (answer->error != QKeychain::NoError) return Failed(*answer, "the keyring failed: ", why);
    text = answer->text.toStdString();
    answer->text.fill(QChar(u'0'));
    return Found::Yes;
}

bool Keyring::Write(const std::string& text, std::string& why) {
    if (NoKeyring(why)) return false;
    std::shared_ptr<Answer> answer;
    const QString value = QString::fromStdString(text);
    if (!Ask<QKeychain::WritePasswordJob>(service, key, timeoutSeconds, answer, why,
                                          [value](QKeychain::WritePasswordJob& job) { job.setTextData(value); }))
        return false;
    std::lock_guard guard(answer->lock);
    if (answer->error != QKeychain::NoError) {
        why = "the keyring refused the key: " + answer->message.toStdString();
        return false;
    }
    return true;
}

bool Keyring::Remove(std::string& why) {
    if (NoKeyring(why)) return false;
    std::shared_ptr<Answer> answer;
    if (!Ask<QKeychain::DeletePasswordJob>(service, key, timeoutSeconds, answer, why)) return false;
    std::lock_guard guard(answer->lock);
    return answer->error == QKeychain::NoError || answer->error == QKeychain::EntryNotFound;
}

}  // namespace platform::secure
