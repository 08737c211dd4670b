#pragma once

#include "ui/UiPage.h"

namespace cadro {

// The middle tab: its layout document is all there is to it.
class PlusTab final : public UiPage {
public:
    using UiPage::UiPage;
};

}  // namespace cadro
