/*
 * Forwards My Music's account calls to the app's CadroAccount, and gives MyMusic an Init overload
 * that builds this adapter and passes it on.
 */
#include <memory>

#include "account/CadroAccount.h"
#include "music/MusicAccount.h"
#include "music/MyMusic.h"

namespace cadro {

namespace {

// My Music's view of the app's account.
class CadroAccountLink final : public MusicAccount {
public:
    explicit CadroAccountLink(CadroAccount& account) : account(account) {}
    bool IsLoggedIn() const override { return account.IsLoggedIn(); }
    std::string Server() const override { return account.Server(); }
    std::int64_t UserId() const override { return account.UserId(); }
    std::optional<std::string> AuthorizationHeader() const override { return account.AuthorizationHeader(); }
    void Expire() override { account.Expire(); }
    platform::Event<>& Changed() override { return account.Changed; }

private:
    CadroAccount& account;
};

}  // namespace

void MyMusic::Init(CadroAccount& cadroAccount) {
    // The link is kept in ownedLink because the other Init stores only a pointer to it.
    ownedLink = std::make_unique<CadroAccountLink>(cadroAccount);
    Init(*ownedLink);
}

}  // namespace cadro
