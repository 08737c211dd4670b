#include "platform/secure/Keyring.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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

// Written once by the keyring thread, read by the waiting caller; under `lock`.
struct Answer {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString text;
    QString message;
};

// Runs the job that `make` builds on the keyring thread and waits up to `timeoutSeconds`.
// False (with `why`) when it timed out or no Qt application exists.
bool RunJob(std::function<QKeychain::Job*()> make, double timeoutSeconds, std::shared_ptr<Answer>& answer,
            std::string& why) {
    if (!QCoreApplication::instance()) {
        why = "no Qt application for the keyring";
        return false;
    }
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
    std::unique_lock wait(answer->lock);
    const auto limit = std::chrono::duration<double>(timeoutSeconds);
    if (!answer->done.wait_for(wait, limit, [&] { return answer->finished; })) {
        why = "the keyring did not answer within " + std::to_string(static_cast<int>(timeoutSeconds * 1000)) + " ms";
        return false;
    }
    return true;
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
    std::shared_ptr<Answer> answer;
    if (!Ask<QKeychain::ReadPasswordJob>(service, key, timeoutSeconds, answer, why)) return Found::Unavailable;
    std::lock_guard guard(answer->lock);
    if (answer->error == QKeychain::EntryNotFound) return Found::No;
    if (answer->error != QKeychain::NoError) {
        why = "the keyring failed: " + answer->message.toStdString();
        return Found::Unavailable;
    }
    text = answer->text.toStdString();
    answer->text.fill(QChar(u'0'));
    return Found::Yes;
}

bool Keyring::Write(const std::string& text, std::string& why) {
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
    std::shared_ptr<Answer> answer;
    if (!Ask<QKeychain::DeletePasswordJob>(service, key, timeoutSeconds, answer, why)) return false;
    std::lock_guard guard(answer->lock);
    return answer->error == QKeychain::NoError || answer->error == QKeychain::EntryNotFound;
}

}  // namespace platform::secure
